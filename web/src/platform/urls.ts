// The base URLs of the three back ends, the same pairs as the native side's table.
export const kProductionApiUrl = "https://api.pellix.io";
export const kStagingApiUrl = "https://api.staging.pellix.io";
export const kLocalApiUrl = "http://127.0.0.1:8000";
export const kProductionWebAppUrl = "https://app.pellix.io";
export const kStagingWebAppUrl = "https://app.staging.pellix.io";
export const kLocalWebAppUrl = "http://127.0.0.1:3118";

export const kWebAppBaseUrls = [kProductionWebAppUrl, kStagingWebAppUrl, kLocalWebAppUrl] as const;

// The API URL of a build for the web, from the build setting VITE_API_URL; empty means production.
export function buildApiUrl(): string {
  const value = import.meta.env.VITE_API_URL;
  return typeof value === "string" && value !== "" ? value : kProductionApiUrl;
}
