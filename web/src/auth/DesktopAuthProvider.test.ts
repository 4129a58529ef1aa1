import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { kAuthTokenKey, platformServices, resetPlatformServicesForTests } from "../platform/services";
import { apiClientConfig } from "./apiClient";
import { DesktopAuthProvider } from "./DesktopAuthProvider";
import { AuthError, toAuthError } from "./errors";

let shell: FakeShell;
let provider: DesktopAuthProvider;

const status = () => provider.getAuthState().status;
const advance = (ms: number) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  shell = installFakeShell();
  resetPlatformServicesForTests();
  apiClientConfig.setCachedAuthToken(null);
  for (const cmd of ["handle_login_completion", "handle_logout", "clear_auth", "update_overlay_visibility", "discard_recording"]) {
    shell.on(cmd, () => null);
  }
  shell.on("request_desktop_auth", () => ({ desktop_auth_token: "c0de/1 2", auth_url: "", expires_in: 600 }));
  shell.on("get_web_app_base_url", () => "http://127.0.0.1:3118");
  shell.on("open_browser", () => null);
  shell.on("is_recording", () => false);
  provider = new DesktopAuthProvider();
});

afterEach(() => {
  provider.destroy();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
});

describe("start-up check", () => {
  it("signs in from the stored record and arms the native side", async () => {
    shell.on("is_authenticated", () => true);
    shell.on("get_stored_auth", () => ["user-token", { id: 1 }]);
    await provider.checkAuthStatus();
    expect(provider.getAuthState()).toEqual({ status: "authenticated", token: "user-token" });
    expect(shell.names()).toEqual(["is_authenticated", "get_stored_auth", "handle_login_completion"]);
    expect(await apiClientConfig.getAuthToken()).toBe("user-token");
  });

  it.each([
    ["not signed in natively", false, ["tok", null]],
    ["a stored pair with an empty token", true, ["", null]],
    ["no stored record", true, null],
  ])("%s is signed out", async (_, signedIn, stored) => {
    shell.on("is_authenticated", () => signedIn);
    shell.on("get_stored_auth", () => stored);
    await provider.checkAuthStatus();
    expect(status()).toBe("unauthenticated");
    expect(shell.names()).not.toContain("handle_login_completion");
  });

  it.each(["is_authenticated", "get_stored_auth"])("%s not answering within 3,000 ms signs out", async (silent) => {
    let answer: (v: unknown) => void = () => undefined;
    shell.on("is_authenticated", () => (silent === "is_authenticated" ? new Promise((r) => (answer = r)) : true));
    shell.on("get_stored_auth", () => (silent === "get_stored_auth" ? new Promise((r) => (answer = r)) : ["t", null]));
    const check = provider.checkAuthStatus().catch((e) => e);
    await advance(2999);
    expect(status()).toBe("loading");
    await advance(1);
    const error = await check;
    expect(error).toBeInstanceOf(AuthError);
    expect(error.message).toBe("Operation timed out after 3000ms");
    expect(status()).toBe("unauthenticated");
    // The late answer changes nothing.
    answer(silent === "is_authenticated" ? true : ["late-token", null]);
    await advance(10);
    expect(status()).toBe("unauthenticated");
    expect(shell.names()).not.toContain("handle_login_completion");
  });
});

describe("sign-in through the browser", () => {
  async function startLogin() {
    await provider.login();
    expect(status()).toBe("loading");
    expect(provider.isAuthInProgress()).toBe(true);
  }

  it("opens the approval page and completes on the poll that sees the token", async () => {
    const answers = [{ status: "pending" }, { status: "completed" }, { status: "completed", user_token: "fresh" }];
    shell.on("check_auth_status", () => answers.shift());
    await startLogin();
    expect(shell.argsOf("open_browser")).toEqual([{ url: "http://127.0.0.1:3118/auth/desktop?code=c0de%2F1%202" }]);

    await advance(1999);
    expect(shell.argsOf("check_auth_status")).toHaveLength(0);
    await advance(1);
    await advance(2000);
    expect(status()).toBe("loading"); // "completed" without a token keeps polling
    await advance(2000);
    expect(provider.getAuthState()).toEqual({ status: "authenticated", token: "fresh" });
    expect(provider.isAuthInProgress()).toBe(false);
    expect(shell.names().slice(-2)).toEqual(["check_auth_status", "handle_login_completion"]);
    // Every other window hears of the sign-in.
    expect(shell.argsOf("plugin:event|emit_to")).toEqual(
      ["overlay", "notification", "ask-pellix-panel"].map((label) => ({
        target: { kind: "AnyLabel", label },
        event: "auth-state-changed",
        payload: null,
      })),
    );
    await advance(10_000);
    expect(shell.argsOf("check_auth_status")).toHaveLength(3);
  });

  it("ignores a second sign-in while polling", async () => {
    shell.on("check_auth_status", () => ({ status: "pending" }));
    await startLogin();
    await provider.login();
    expect(shell.argsOf("request_desktop_auth")).toHaveLength(1);
    expect(shell.argsOf("open_browser")).toHaveLength(1);
  });

  it.each(["expired", "failed"])("a %s answer ends the attempt without a message", async (answer) => {
    shell.on("check_auth_status", () => ({ status: answer }));
    await startLogin();
    await advance(2000);
    expect(status()).toBe("unauthenticated");
    await advance(10_000);
    expect(shell.argsOf("check_auth_status")).toHaveLength(1);
  });

  it("a session text in a failure ends polling and reaches the program's log", async () => {
    shell.on("check_auth_status", () => {
      throw "Authentication error: No auth token available";
    });
    await startLogin();
    await advance(2000);
    expect(status()).toBe("unauthenticated");
    expect(provider.isAuthInProgress()).toBe(false);
    expect(shell.argsOf("log_from_webview")).toContainEqual({
      level: "error",
      message: "Unhandled rejection: AuthError: Authentication session expired",
    });
  });

  it("other polling failures leave polling running", async () => {
    let n = 0;
    shell.on("check_auth_status", () => {
      if (++n === 1) throw "Network error: connection refused";
      return { status: "completed", user_token: "after-retry" };
    });
    await startLogin();
    await advance(2000);
    expect(status()).toBe("loading");
    await advance(2000);
    expect(status()).toBe("authenticated");
  });

  it("stops at the 600,000 ms limit", async () => {
    shell.on("check_auth_status", () => ({ status: "pending" }));
    await startLogin();
    await advance(599_999);
    expect(status()).toBe("loading");
    await advance(1);
    expect(status()).toBe("unauthenticated");
    const polls = shell.argsOf("check_auth_status").length;
    expect(polls).toBe(300);
    await advance(10_000);
    expect(shell.argsOf("check_auth_status")).toHaveLength(polls);
  });

  it("cancel clears the stored code, so a later approval is never picked up", async () => {
    shell.on("check_auth_status", () => ({ status: "completed", user_token: "too-late" }));
    await startLogin();
    await provider.cancelAuth();
    expect(status()).toBe("unauthenticated");
    expect(shell.names()).toContain("clear_auth");
    await advance(10_000);
    expect(shell.argsOf("check_auth_status")).toHaveLength(0);
  });

  // Polls do not wait for each other: a check that answers late must not undo what a later one
  // (or the user) decided.
  function slowChecks() {
    const pending: Array<(answer: unknown) => void> = [];
    shell.on("check_auth_status", () => new Promise((resolve) => pending.push(resolve)));
    return pending;
  }

  it("a late \"expired\" after \"completed\" keeps the user signed in", async () => {
    const pending = slowChecks();
    await startLogin();
    await advance(2000); // first check, slow
    await advance(2000); // second check
    expect(pending).toHaveLength(2);
    pending[1]({ status: "completed", user_token: "good" });
    await advance(0);
    expect(provider.getAuthState()).toEqual({ status: "authenticated", token: "good" });
    pending[0]({ status: "expired" });
    await advance(10);
    expect(provider.getAuthState()).toEqual({ status: "authenticated", token: "good" });
    expect(shell.argsOf("handle_login_completion")).toHaveLength(1);
  });

  it.each([
    ["a cancel", async () => provider.cancelAuth()],
    ["the polling limit", async () => advance(600_000)],
  ])("a \"completed\" that arrives after %s changes nothing", async (_, end) => {
    const pending = slowChecks();
    await startLogin();
    await advance(2000);
    await end();
    expect(status()).toBe("unauthenticated");
    for (const answer of pending) answer({ status: "completed", user_token: "too-late" });
    await advance(10);
    expect(status()).toBe("unauthenticated");
    expect(shell.names()).not.toContain("handle_login_completion");
    expect(await apiClientConfig.getAuthToken()).toBeNull();
  });

  it("an answer for an older attempt does not end the current one", async () => {
    const pending = slowChecks();
    await startLogin();
    await advance(2000); // a check of the first attempt, slow
    await provider.cancelAuth();
    await provider.login(); // a second attempt
    expect(provider.isAuthInProgress()).toBe(true);
    pending[0]({ status: "expired" });
    await advance(10);
    expect(status()).toBe("loading");
    expect(provider.isAuthInProgress()).toBe(true);
    await advance(2000);
    pending[1]({ status: "completed", user_token: "second" });
    await advance(10);
    expect(provider.getAuthState()).toEqual({ status: "authenticated", token: "second" });
  });

  it("a late failure after \"completed\" is not reported", async () => {
    const pending: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
    shell.on("check_auth_status", () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
    await startLogin();
    await advance(4000);
    pending[1].resolve({ status: "completed", user_token: "good" });
    await advance(0);
    pending[0].reject("Authentication error: Invalid or expired token");
    await advance(10);
    expect(status()).toBe("authenticated");
    expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining("Polling error"), expect.anything());
  });

  it("a failure before polling starts signs out and is mapped", async () => {
    shell.on("open_browser", () => {
      throw "Failed to open browser: no handler";
    });
    await expect(provider.login()).rejects.toMatchObject({ name: "AuthError", code: "UNKNOWN_ERROR" });
    expect(status()).toBe("unauthenticated");
    expect(provider.isAuthInProgress()).toBe(false);
  });
});

describe("sign-out", () => {
  beforeEach(async () => {
    let stored: [string, null] | null = ["user-token", null];
    shell.on("is_authenticated", () => stored !== null);
    shell.on("get_stored_auth", () => stored);
    shell.on("clear_auth", () => (stored = null));
    await provider.checkAuthStatus();
  });

  it("discards a running recording before the native sign-out", async () => {
    shell.on("is_recording", () => true);
    await provider.logout();
    expect(shell.names().slice(3)).toEqual([
      "is_recording",
      "discard_recording",
      "update_overlay_visibility",
      "handle_logout",
      "clear_auth",
    ]);
    expect(status()).toBe("unauthenticated");
    expect(await apiClientConfig.getAuthToken()).toBeNull();
  });

  it("without a recording discards nothing", async () => {
    await provider.logout();
    expect(shell.names().slice(3)).toEqual(["is_recording", "handle_logout", "clear_auth"]);
  });

  it("goes on when the discard and handle_logout fail; a failed clear_auth is raised", async () => {
    shell.on("is_recording", () => {
      throw "Recording error: busy";
    });
    shell.on("handle_logout", () => {
      throw "boom";
    });
    shell.on("clear_auth", () => {
      throw "Store error: read-only";
    });
    await expect(provider.logout()).rejects.toBeInstanceOf(AuthError);
    expect(status()).toBe("unauthenticated");
    expect(shell.names()).toContain("clear_auth");
  });

  it("ignores a completion that arrives while signing out", async () => {
    let release: (v: null) => void = () => undefined;
    shell.on("handle_logout", () => new Promise((r) => (release = r)));
    const out = provider.logout();
    await advance(0);
    await provider.completeLogin("late");
    release(null);
    await out;
    expect(status()).toBe("unauthenticated");
  });
});

describe("page storage of the user token", () => {
  it("is the native record inside the shell and never written to local storage", async () => {
    shell.on("get_stored_auth", () => ["native-token", null]);
    const storage = platformServices().storage;
    expect(await storage.getItem(kAuthTokenKey)).toBe("native-token");
    await expect(storage.setItem(kAuthTokenKey, "leak")).rejects.toThrow();
    expect(localStorage.getItem(kAuthTokenKey)).toBeNull();
    await storage.removeItem(kAuthTokenKey);
    expect(shell.names()).toContain("clear_auth");
    await storage.setItem("other", "v");
    expect(localStorage.getItem("other")).toBe("v");
  });

  it("a failed native read counts as no token", async () => {
    shell.on("get_stored_auth", () => {
      throw "Store error: x";
    });
    expect(await platformServices().storage.getItem(kAuthTokenKey)).toBeNull();
  });
});

describe("toAuthError", () => {
  it.each([
    [new Error("Failed to fetch"), "Network error occurred during authentication", "NETWORK_ERROR"],
    [new Error("session expired"), "Authentication token has expired", "TOKEN_EXPIRED"],
    [new Error("HTTP 403"), "Permission denied", "PERMISSION_DENIED"],
    [new Error("bad login"), "Invalid credentials", "INVALID_CREDENTIALS"],
    [new Error("Unauthorized"), "Unauthorized", "UNKNOWN_ERROR"], // matching is case-sensitive
    ["plain text", "plain text", "UNKNOWN_ERROR"],
    [42, "An unknown authentication error occurred", "UNKNOWN_ERROR"],
  ])("%s", (input, message, code) => {
    expect(toAuthError(input)).toMatchObject({ message, code, originalError: input });
  });

  it("passes an AuthError unchanged", () => {
    const error = new AuthError("x", "TOKEN_EXPIRED");
    expect(toAuthError(error)).toBe(error);
  });
});
