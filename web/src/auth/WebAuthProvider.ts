// The sign-in provider of the pages in a browser: the service's session token sits under
// "pellix_auth_token" in local storage. The web sign-in forms themselves are not part of the
// desktop program's pages; signing in sends the browser to "/login".
import { kAuthTokenKey } from "../platform/services";
import { apiClientConfig } from "./apiClient";
import { AuthError } from "./errors";
import { BaseAuthProvider, type AuthProviderApi } from "./state";

export class WebAuthProvider extends BaseAuthProvider implements AuthProviderApi {
  async checkAuthStatus(): Promise<void> {
    this.setState({ status: "loading" });
    const token = localStorage.getItem(kAuthTokenKey);
    this.setState(token ? { status: "authenticated", token } : { status: "unauthenticated" });
  }

  async login(): Promise<void> {
    window.location.assign("/login");
  }

  async completeLogin(token: unknown): Promise<void> {
    if (typeof token !== "string" || token === "") {
      throw new AuthError("Invalid authentication token received", "INVALID_CREDENTIALS");
    }
    localStorage.setItem(kAuthTokenKey, token);
    apiClientConfig.resetApiClientConfig();
    this.setState({ status: "authenticated", token });
  }

  async cancelAuth(): Promise<void> {
    this.setState({ status: "unauthenticated" });
  }

  async logout(): Promise<void> {
    localStorage.removeItem(kAuthTokenKey);
    apiClientConfig.resetApiClientConfig();
    this.setState({ status: "unauthenticated" });
  }

  isAuthInProgress(): boolean {
    return false;
  }

  startPolling(): void {}

  stopPolling(): void {}

  destroy(): void {}
}
