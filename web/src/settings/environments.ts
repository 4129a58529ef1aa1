// The back ends the program can talk to, as the pages name them, and the switch between them.
import { apiClientConfig } from "../auth/apiClient";
import { call } from "../platform/commands";
import type { Translate } from "../i18n/LocaleProvider";
import { kLocalApiUrl, kProductionApiUrl, kStagingApiUrl } from "../platform/urls";

export const kLocalApiHost = "127.0.0.1";

export type EnvironmentKey = "production" | "staging" | "local";

export function environmentKey(name: string): EnvironmentKey {
  return name === "Production" ? "production" : name === "Staging" ? "staging" : "local";
}

const kListName: Record<EnvironmentKey, string> = { production: "Production", staging: "Staging", local: "Local Development" };
const kBuiltIn: Record<EnvironmentKey, string> = { production: kProductionApiUrl, staging: kStagingApiUrl, local: kLocalApiUrl };

// The catalogue key of the line under an environment's card.
export function environmentLine(name: string): "environment.line.production" | "environment.line.staging" | "environment.line.local" {
  return `environment.line.${environmentKey(name)}`;
}

// The catalogue key of an environment's name as the pages show it: the three known names have
// their own; any other listed name is shown as it is (null).
export function environmentNameKey(name: string): "environment.production" | "environment.staging" | "environment.local" | "environment.custom" | null {
  if (name === "Custom") return "environment.custom";
  const key = environmentKey(name);
  return kListName[key] === name ? `environment.${key}` : null;
}

// The name of the environment at `current`: the listed one with that address; else
// "Production" for the production address, else "Custom".
export function currentEnvironmentName(current: string, list: [string, string][]): string {
  const listed = list.find(([, url]) => url === current);
  if (listed) return listed[0];
  return current === kProductionApiUrl ? "Production" : "Custom";
}

// An environment's name as the pages show it in the current language.
export function shownEnvironmentName(name: string, t: Translate): string {
  const key = environmentNameKey(name);
  return key ? t(key) : name;
}

export function versionLabel(version: string, current: string, list: [string, string][], t: Translate): string {
  const name = currentEnvironmentName(current, list);
  return name === "Production"
    ? t("version.label", { version })
    : t("version.labelWithEnvironment", { version, environment: shownEnvironmentName(name, t) });
}

// Discards a running recording, signs out, points the program at the environment and answers
// the address now in use. The caller reloads the window.
export async function switchApiEnvironment(name: string): Promise<string> {
  try {
    if (await call("is_recording")) {
      await call("discard_recording");
      await call("update_overlay_visibility");
    }
  } catch (error) {
    console.error("⚠️ Failed to discard recording during environment switch:", error);
  }
  try {
    await call("handle_logout");
  } catch (error) {
    console.error("⚠️ Failed to stop mic monitoring during environment switch:", error);
  }
  try {
    await call("clear_auth");
    apiClientConfig.resetApiClientConfig();
    apiClientConfig.setCachedAuthToken(null);
  } catch (error) {
    console.error("⚠️ Failed to clear auth during environment switch:", error);
  }
  const key = environmentKey(name);
  const list = await call("get_available_api_urls");
  const url = list.find(([n]) => n === kListName[key])?.[1] ?? kBuiltIn[key];
  await call("set_api_url", { url });
  apiClientConfig.clearApiUrlCache();
  return call("get_current_api_url");
}
