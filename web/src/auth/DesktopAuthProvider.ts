// The sign-in provider inside the desktop shell: the program asks the back end for a one-time
// desktop code, the user approves it in the browser, and this provider polls the native side
// until the approval arrives. The user token itself stays in the native sign-in record.
//
// One instance per page load and window, on the page's single script thread. Its flags
// serialise the user's actions: a second sign-in while one runs or polls is ignored, so is a
// second sign-out and a completion that arrives during a sign-out.
import { forwardUnhandledRejection } from "../lib/diagnostics";
import { call, emitEvent, kCallTimeLimits, withTimeout } from "../platform/commands";
import { platformServices } from "../platform/services";
import { apiClientConfig } from "./apiClient";
import { AuthError, errorText, toAuthError } from "./errors";
import { BaseAuthProvider, type AuthProviderApi } from "./state";

export const kPollIntervalMs = 2000;
export const kPollLimitMs = 600_000;

const kTag = "🔐 [DesktopAuthProvider]";
const kSessionTexts = ["No auth token available", "Invalid or expired token"];

export class DesktopAuthProvider extends BaseAuthProvider implements AuthProviderApi {
  private pollIntervalRef: ReturnType<typeof setInterval> | null = null;
  private pollTimeoutRef: ReturnType<typeof setTimeout> | null = null;
  private logoutInProgress = false;
  private isPolling = false;
  private loginInProgress = false;
  private pollingLock = false;
  // Counts polling runs: startPolling and stopPolling each begin a new one, so that an answer
  // to a check of an earlier run (one that arrives after "completed", after a cancel, or for
  // an older attempt) is recognised and changes nothing.
  private pollGeneration = 0;

  isAuthInProgress(): boolean {
    return this.isPolling;
  }

  private setUnauthenticated(): void {
    apiClientConfig.setCachedAuthToken(null);
    this.setState({ status: "unauthenticated" });
  }

  private setAuthenticatedWithToken(token: string): void {
    apiClientConfig.setCachedAuthToken(token);
    this.setState({ status: "authenticated", token });
  }

  async checkAuthStatus(): Promise<void> {
    this.setState({ status: "loading" });
    try {
      const signedIn = await withTimeout(call("is_authenticated"), kCallTimeLimits.is_authenticated);
      if (!signedIn) {
        this.setUnauthenticated();
        return;
      }
      const stored = await withTimeout(call("get_stored_auth"), kCallTimeLimits.get_stored_auth);
      const token = Array.isArray(stored) ? stored[0] : null;
      if (typeof token !== "string" || token === "") {
        this.setUnauthenticated();
        return;
      }
      this.setAuthenticatedWithToken(token);
      try {
        await call("handle_login_completion");
      } catch (error) {
        console.error("Failed to start mic monitoring:", error);
      }
    } catch (error) {
      console.error("Failed to check auth status:", error);
      this.setUnauthenticated();
      throw toAuthError(error);
    }
  }

  async login(): Promise<void> {
    if (this.loginInProgress || this.isPolling) {
      console.warn(`${kTag} Login already in progress, ignoring duplicate call`);
      return;
    }
    this.loginInProgress = true;
    this.setState({ status: "loading" });
    try {
      const request = await call("request_desktop_auth");
      const base = await call("get_web_app_base_url");
      const url = `${base}/auth/desktop?code=${encodeURIComponent(request.desktop_auth_token)}`;
      await call("open_browser", { url });
      this.startPolling();
    } catch (error) {
      console.error(`${kTag} Login failed:`, error);
      this.setUnauthenticated();
      throw toAuthError(error);
    } finally {
      this.loginInProgress = false;
    }
  }

  startPolling(): void {
    if (this.pollingLock) {
      console.warn(`${kTag} Polling lock held, waiting...`);
      return;
    }
    this.pollingLock = true;
    try {
      this.clearTimers();
      this.isPolling = true;
      this.pollGeneration += 1;
      this.pollIntervalRef = setInterval(() => {
        // A session-expired failure is meant for nobody; it reaches the program's log the way
        // any unhandled rejection does.
        this.pollOnce().catch(forwardUnhandledRejection);
      }, kPollIntervalMs);
      this.pollTimeoutRef = setTimeout(() => {
        console.log(`${kTag} Polling timeout reached`);
        this.stopPolling();
        this.setUnauthenticated();
      }, kPollLimitMs);
    } finally {
      this.pollingLock = false;
    }
  }

  private async pollOnce(): Promise<void> {
    if (this.logoutInProgress) {
      this.stopPolling();
      return;
    }
    const generation = this.pollGeneration;
    const current = () => this.isPolling && generation === this.pollGeneration;
    try {
      const status = await call("check_auth_status");
      // Polls do not wait for each other: a slow check can answer after polling has ended.
      if (!current()) return;
      if (status?.status === "completed" && typeof status.user_token === "string" && status.user_token !== "") {
        this.stopPolling();
        await this.completeLogin(status.user_token);
      } else if (status?.status === "expired" || status?.status === "failed") {
        this.stopPolling();
        this.setUnauthenticated();
        throw new AuthError("Authentication request expired or failed", "TOKEN_EXPIRED");
      }
    } catch (error) {
      if (!current() && !(error instanceof AuthError)) return;
      console.error(`${kTag} Polling error:`, error);
      const text = errorText(error);
      if (kSessionTexts.some((t) => text.includes(t))) {
        this.stopPolling();
        this.setUnauthenticated();
        throw new AuthError("Authentication session expired", "TOKEN_EXPIRED", error);
      }
    }
  }

  stopPolling(): void {
    console.log(`${kTag} Stopping auth polling...`);
    this.clearTimers();
    this.isPolling = false;
    this.pollGeneration += 1;
  }

  private clearTimers(): void {
    if (this.pollIntervalRef !== null) clearInterval(this.pollIntervalRef);
    if (this.pollTimeoutRef !== null) clearTimeout(this.pollTimeoutRef);
    this.pollIntervalRef = null;
    this.pollTimeoutRef = null;
  }

  async completeLogin(token: unknown): Promise<void> {
    if (this.logoutInProgress) {
      console.warn(`${kTag} Logout in progress, ignoring login completion`);
      return;
    }
    this.stopPolling();
    if (typeof token !== "string" || token === "") {
      throw new AuthError("Invalid authentication token received", "INVALID_CREDENTIALS");
    }
    this.setAuthenticatedWithToken(token);
    try {
      await call("handle_login_completion");
    } catch (error) {
      console.error("Failed to start mic monitoring after login:", error);
    }
    emitEvent("auth-state-changed", null).catch(() => undefined);
  }

  async cancelAuth(): Promise<void> {
    this.stopPolling();
    try {
      await call("clear_auth");
    } catch (error) {
      console.error(`${kTag} Failed to cancel authentication:`, error);
    }
    this.setUnauthenticated();
  }

  async logout(): Promise<void> {
    if (this.logoutInProgress) {
      console.warn(`${kTag} Logout already in progress, ignoring duplicate call`);
      return;
    }
    this.logoutInProgress = true;
    this.loginInProgress = false;
    this.setState({ status: "loading" });
    this.stopPolling();
    try {
      try {
        const recording = platformServices().recording;
        if (await recording.isRecording()) {
          await recording.discard();
          await call("update_overlay_visibility");
        }
      } catch (error) {
        console.error(`${kTag} Failed to discard recording:`, error);
      }
      try {
        await call("handle_logout");
      } catch (error) {
        console.error(`${kTag} Failed to stop mic monitoring:`, error);
      }
      try {
        await call("clear_auth");
      } catch (error) {
        console.error(`${kTag} Logout failed:`, error);
        apiClientConfig.resetApiClientConfig();
        this.setUnauthenticated();
        throw toAuthError(error);
      }
      apiClientConfig.resetApiClientConfig();
      this.setUnauthenticated();
    } finally {
      this.logoutInProgress = false;
    }
  }

  destroy(): void {
    this.clearTimers();
    this.isPolling = false;
    this.pollGeneration += 1;
    this.logoutInProgress = false;
    this.loginInProgress = false;
    this.pollingLock = false;
  }
}
