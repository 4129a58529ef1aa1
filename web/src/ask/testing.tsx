// Test helpers of the Ask pages: a signed-in page with its request cache and a back end of
// scripted fetch answers.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { render } from "@testing-library/react";
import type { ReactNode } from "react";
import { vi } from "vitest";
import { AppWithToasts } from "../lib/toasts";
import { AuthProvider } from "../auth/AuthProvider";
import type { AuthProviderApi } from "../auth/state";
import { kUserProfileKey } from "../auth/DesktopAuthPage";
import type { FakeShell } from "../test/fakeShell";

export const kApi = "http://api.test";

export function signedIn(): AuthProviderApi {
  const nothing = async () => undefined;
  return {
    login: nothing,
    completeLogin: nothing,
    cancelAuth: nothing,
    logout: nothing,
    checkAuthStatus: nothing,
    isAuthInProgress: () => false,
    startPolling: () => undefined,
    stopPolling: () => undefined,
    destroy: () => undefined,
    getAuthState: () => ({ status: "authenticated", token: "tok-1" }),
    onAuthStateChange: () => () => undefined,
  };
}

// The signed-in user's profile, as the stubbed back end answers it.
let profile: Record<string, unknown> = { id: 7, email: "a@b.c", feature_flags: {} };

export function renderSignedIn(ui: ReactNode, flags: Record<string, boolean> = {}) {
  profile = { id: 7, email: "a@b.c", feature_flags: flags };
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  client.setQueryData(kUserProfileKey, profile);
  return render(
    <QueryClientProvider client={client}>
      <AuthProvider provider={signedIn()} autoCheck={false}>
        <AppWithToasts>{ui}</AppWithToasts>
      </AuthProvider>
    </QueryClientProvider>,
  );
}

export function answerShellBasics(shell: FakeShell) {
  shell.on("get_current_api_url", () => kApi);
  shell.on("get_stored_auth", () => ["tok-1", {}]);
}

export interface FetchCall {
  url: string;
  init: RequestInit;
}

// A fetch whose answers come from `route` (the profile from `renderSignedIn`); every request is
// recorded.
export function stubFetch(route: (url: string, init: RequestInit) => Response | Promise<Response>) {
  const calls: FetchCall[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const url = String(input);
    calls.push({ url, init });
    if (url.endsWith("/api/users/me/")) return json(profile);
    return route(url, init);
  });
  vi.stubGlobal("fetch", fn);
  return calls;
}

export const json = (body: unknown, status = 200, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json", ...headers } });
