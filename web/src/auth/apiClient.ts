// The pages' HTTP client for the service's API and its configuration from the signed-in state.
//
// `apiClientConfig` (one per page load) caches the API base URL and the user token. Before each
// use of the client the pages await `configureApiClient`, which rewrites the client's base URL
// and "Authorization" header when they changed. Single script thread; concurrent callers of the
// first configuration share its run.
import { captureError } from "../lib/crashReporting";
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";
import { kAuthTokenKey, platformServices } from "../platform/services";
import { buildApiUrl, kLocalWebAppUrl, kProductionApiUrl, kStagingWebAppUrl } from "../platform/urls";

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;

  constructor(status: number, statusText: string, body: unknown) {
    super(`Request failed with status ${status}${statusText ? ` ${statusText}` : ""}`);
    this.name = "ApiError";
    this.status = status;
    this.body = body;
  }
}

export class ApiClient {
  private baseUrl_ = kProductionApiUrl;
  private token_: string | null = null;

  configure(baseUrl: string, token: string | null): void {
    this.baseUrl_ = baseUrl.replace(/\/+$/, "");
    this.token_ = token;
  }

  get baseUrl(): string {
    return this.baseUrl_;
  }

  // The headers every request carries: "Authorization: Token <user token>" when signed in.
  authHeaders(): Record<string, string> {
    return this.token_ ? { Authorization: `Token ${this.token_}` } : {};
  }

  // Sends one request (credentials off) with a JSON body when given; resolves with the JSON
  // answer (null for an empty one) and rejects with an `ApiError` for a status outside 2xx.
  async request<T>(method: string, path: string, body?: unknown): Promise<T> {
    const headers: Record<string, string> = { Accept: "application/json", ...this.authHeaders() };
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const response = await fetch(`${this.baseUrl_}${path}`, {
      method,
      headers,
      credentials: "omit",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let parsed: unknown = null;
    if (text !== "") {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = text;
      }
    }
    if (!response.ok) throw new ApiError(response.status, response.statusText, parsed);
    return parsed as T;
  }
}

// The API URL of a page outside the shell: the build setting, else the API of the web-app host
// that serves the page, else production.
function webApiUrl(): string {
  if (import.meta.env.VITE_API_URL) return buildApiUrl();
  const origin = globalThis.location?.origin;
  if (origin === kLocalWebAppUrl) return "http://127.0.0.1:8000";
  if (origin === kStagingWebAppUrl) return "https://api.staging.pellix.io";
  return kProductionApiUrl;
}

export class ApiClientConfig {
  readonly client = new ApiClient();
  private cachedBaseUrl_: string | null = null;
  private baseUrlLookup_: Promise<string> | null = null;
  private cachedToken_: string | null = null;
  private configured_ = false;
  private lastToken_: string | null = null;
  private lastBaseUrl_: string | null = null;
  private firstRun_: Promise<void> | null = null;

  async configureApiClient(): Promise<void> {
    if (!this.configured_ && this.firstRun_) return this.firstRun_;
    const run = this.configureOnce();
    if (this.configured_) return run;
    this.firstRun_ = run.finally(() => {
      this.firstRun_ = null;
    });
    return this.firstRun_;
  }

  private async configureOnce(): Promise<void> {
    const [token, baseUrl] = await Promise.all([this.getAuthToken(), this.getApiBaseUrl()]);
    if (!this.configured_ || token !== this.lastToken_ || baseUrl !== this.lastBaseUrl_) {
      this.client.configure(baseUrl, token);
      this.lastToken_ = token;
      this.lastBaseUrl_ = baseUrl;
      this.configured_ = true;
    }
  }

  resetApiClientConfig(): void {
    this.configured_ = false;
    this.lastToken_ = null;
    this.lastBaseUrl_ = null;
  }

  setCachedAuthToken(token: string | null): void {
    this.cachedToken_ = token;
  }

  clearApiUrlCache(): void {
    this.cachedBaseUrl_ = null;
    this.baseUrlLookup_ = null;
  }

  getApiBaseUrl(): Promise<string> {
    if (this.cachedBaseUrl_ !== null) return Promise.resolve(this.cachedBaseUrl_);
    if (!this.baseUrlLookup_) {
      this.baseUrlLookup_ = this.lookUpApiBaseUrl().then((url) => {
        this.cachedBaseUrl_ = url;
        this.baseUrlLookup_ = null;
        return url;
      });
    }
    return this.baseUrlLookup_;
  }

  private async lookUpApiBaseUrl(): Promise<string> {
    try {
      if (!isDesktopShell()) return webApiUrl();
      try {
        return await call("get_current_api_url");
      } catch (error) {
        console.warn("Could not read the API URL from the desktop app, using production:", error);
        captureError(error, { level: "warning", tags: { category: "api" } });
        return kProductionApiUrl;
      }
    } catch (error) {
      console.error("Error getting API base URL:", error);
      return kProductionApiUrl;
    }
  }

  async getAuthToken(): Promise<string | null> {
    try {
      if (!isDesktopShell()) return localStorage.getItem(kAuthTokenKey);
      if (this.cachedToken_ !== null) return this.cachedToken_;
      const token = await platformServices().storage.getItem(kAuthTokenKey);
      if (token !== null) this.cachedToken_ = token;
      return token;
    } catch (error) {
      console.error("Failed to get auth token:", error);
      captureError(error, { level: "warning", tags: { category: "auth" } });
      return null;
    }
  }
}

export const apiClientConfig = new ApiClientConfig();

// One request through the pages' client, configured from the signed-in state first.
export async function apiRequest<T>(method: string, path: string, body?: unknown): Promise<T> {
  await apiClientConfig.configureApiClient();
  return apiClientConfig.client.request<T>(method, path, body);
}
