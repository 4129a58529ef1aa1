// Leaving the page: external links and the web application's base URL.
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";
import { kProductionWebAppUrl } from "../platform/urls";

// Inside the shell the address opens in the user's browser through the native side (a failure
// is logged and nothing opens). Outside it "mailto:" and "tel:" replace the page's location and
// anything else opens in a new tab without opener or referrer.
export async function openExternalUrl(url: string): Promise<void> {
  if (isDesktopShell()) {
    try {
      await call("open_browser", { url });
    } catch (error) {
      console.error("Failed to open external URL:", error);
    }
    return;
  }
  if (url.startsWith("mailto:") || url.startsWith("tel:")) {
    window.location.href = url;
    return;
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

// The web application's base URL: the native answer inside the shell (production when it
// cannot be read), the page's origin outside it.
export async function getWebAppBaseUrl(): Promise<string> {
  try {
    if (!isDesktopShell()) return window.location.origin;
    try {
      return await call("get_web_app_base_url");
    } catch (error) {
      console.warn("Could not read the web app URL from the desktop app, using production:", error);
      return kProductionWebAppUrl;
    }
  } catch (error) {
    console.error("Error getting web app base URL:", error);
    return kProductionWebAppUrl;
  }
}
