// The analytics client of the pages. Its project token is a build setting
// (VITE_ANALYTICS_TOKEN), empty by default; with an empty token the client is never loaded and
// every call here does nothing.
import { useEffect, type ReactNode } from "react";
import type { PostHog } from "posthog-js";
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";

export function analyticsToken(): string {
  const value = import.meta.env.VITE_ANALYTICS_TOKEN;
  return typeof value === "string" ? value.trim() : "";
}

let client: Promise<PostHog | null> | null = null;

// Starts the client once per page load; resolves with it, or null when it is not configured.
export function initAnalytics(): Promise<PostHog | null> {
  if (client) return client;
  const token = analyticsToken();
  if (token === "") {
    client = Promise.resolve(null);
    return client;
  }
  const desktop = isDesktopShell();
  client = import("posthog-js").then(async ({ default: posthog }) => {
    posthog.init(token, {
      api_host: "https://eu.i.posthog.com",
      autocapture: true,
      capture_pageview: true,
      persistence: "localStorage",
      debug: false,
      disable_session_recording: false,
    });
    posthog.register({ platform: desktop ? "desktop" : "web", environment: "production" });
    if (desktop) {
      try {
        const version = await call("plugin:app|version");
        posthog.register({ app_version: version });
        posthog.setPersonProperties({ app_version: version });
      } catch (error) {
        console.error("Failed to register desktop app version for analytics:", error);
      }
    }
    return posthog;
  });
  return client;
}

export function identifyAnalyticsUser(id: string, email: string | null, name: string | null): void {
  client?.then((c) => c?.identify(id, { $email: email, $name: name })).catch(() => undefined);
}

export function resetAnalytics(): void {
  client?.then((c) => c?.reset()).catch(() => undefined);
}

export function AnalyticsProvider({ children }: { children: ReactNode }) {
  useEffect(() => {
    initAnalytics().catch(() => undefined);
  }, []);
  return <>{children}</>;
}
