import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopAuthPage } from "../auth/DesktopAuthPage";
import "../auth/LoginPage"; // loaded up front so that its lazy chunk resolves at once
import "./HomePage"; // the same for the pages a deep link or the top bar moves to
import "../settings/SettingsPage";
import "./NotFoundPage";
import { resetPlatformServicesForTests } from "../platform/services";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { RootLayout } from "./RootLayout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// The sign-in page is its own chunk: wait until it has loaded.
async function signInButton() {
  for (let i = 0; i < 100; i++) {
    const button = screen.queryByRole("button", { name: "Sign In with Browser" });
    if (button) return button;
    await advance(10);
  }
  return screen.getByRole("button", { name: "Sign In with Browser" });
}

function jsonResponse(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

let shell: FakeShell | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  resetPlatformServicesForTests();
  sessionStorage.clear();
});

afterEach(() => {
  cleanup();
  shell?.uninstall();
  shell = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("a protected page in the main window", () => {
  function fakeNative() {
    shell = installFakeShell();
    let stored: [string, null] | null = null;
    let approved = false;
    for (const cmd of ["handle_login_completion", "handle_logout", "open_browser", "update_overlay_visibility"]) {
      shell.on(cmd, () => null);
    }
    shell.on("plugin:deep-link|get_current", () => null);
    shell.on("is_authenticated", () => stored !== null);
    shell.on("get_stored_auth", () => stored);
    shell.on("clear_auth", () => (stored = null));
    shell.on("is_recording", () => false);
    shell.on("get_current_api_url", () => "http://127.0.0.1:8000");
    shell.on("request_desktop_auth", () => ({ desktop_auth_token: "abc", auth_url: "", expires_in: 600 }));
    shell.on("get_web_app_base_url", () => "http://127.0.0.1:3118");
    shell.on("check_auth_status", () => {
      if (!approved) return { status: "pending" };
      stored = ["user-token", null];
      return { status: "completed", user_token: "user-token" };
    });
    vi.stubGlobal("fetch", vi.fn(async () => jsonResponse(200, { id: 1, email: "dev@pellix.local" })));
    return { approve: () => (approved = true), shell };
  }

  it("signs in through the browser, shows the page, then signs out", async () => {
    const native = fakeNative();
    render(
      <RootLayout path="/">
        <p>meetings page</p>
      </RootLayout>,
    );
    await advance(0);
    fireEvent.click(await signInButton());
    await advance(0);
    expect(native.shell.argsOf("open_browser")).toEqual([{ url: "http://127.0.0.1:3118/auth/desktop?code=abc" }]);
    await advance(1000);
    expect(screen.getByText("Complete authentication in browser")).toBeTruthy();
    expect(screen.queryByText("meetings page")).toBeNull();

    native.approve();
    await advance(2000);
    expect(screen.getByText("meetings page")).toBeTruthy();
    // The signed-in user is handed to the native crash reporter once the profile loads; the
    // profile comes through the pages' client with the user token.
    await advance(0);
    expect(native.shell.argsOf("set_user_context")).toEqual([{ userId: "1", username: null, email: "dev@pellix.local" }]);
    const [url, init] = (fetch as unknown as { mock: { calls: [string, RequestInit][] } }).mock.calls[0];
    expect(url).toBe("http://127.0.0.1:8000/api/users/me/");
    expect(init.headers).toMatchObject({ Authorization: "Token user-token" });
    expect(init.credentials).toBe("omit");

    const before = native.shell.calls.length;
    fireEvent.click(screen.getByRole("button", { name: "Sign out" }));
    await advance(0);
    expect(await signInButton()).toBeTruthy();
    const signOut = native.shell.calls.slice(before).map((c) => c.cmd).filter((c) => ["is_recording", "handle_logout", "clear_auth"].includes(c));
    expect(signOut.slice(-3)).toEqual(["is_recording", "handle_logout", "clear_auth"]);
  });

  it("re-checks the sign-in when another window reports a change", async () => {
    const native = fakeNative();
    native.shell.on("is_authenticated", () => true);
    native.shell.on("get_stored_auth", () => ["user-token", null]);
    render(
      <RootLayout path="/">
        <p>meetings page</p>
      </RootLayout>,
    );
    await advance(0);
    expect(screen.getByText("meetings page")).toBeTruthy();
    native.shell.on("is_authenticated", () => false);
    native.shell.emit("auth-state-changed");
    await advance(0);
    expect(await signInButton()).toBeTruthy();
  });

  it("a cancelled sign-in returns to the sign-in screen", async () => {
    const native = fakeNative();
    render(
      <RootLayout path="/">
        <p>meetings page</p>
      </RootLayout>,
    );
    await advance(0);
    fireEvent.click(await signInButton());
    await advance(1000);
    fireEvent.click(screen.getByRole("button", { name: "Cancel Authentication" }));
    await advance(0);
    expect(await signInButton()).toBeTruthy();
    expect(native.shell.names()).toContain("clear_auth");
  });

  it("a failed sign-in shows the failure's text on the sign-in screen", async () => {
    const native = fakeNative();
    native.shell.on("request_desktop_auth", () => {
      throw "Authentication error: the back end answered 503";
    });
    render(
      <RootLayout path="/">
        <p>meetings page</p>
      </RootLayout>,
    );
    await advance(0);
    fireEvent.click(await signInButton());
    await advance(0);
    await signInButton();
    const box = screen.getByRole("alert");
    expect(box.hidden).toBe(false);
    // A translated sentence for its kind, the system's text only as the detail.
    expect(box.textContent?.trim()).toBe(
      "Authentication ErrorPellix could not reach the service to sign you in. Check your connection and try again.Authentication error: the back end answered 503",
    );
    // A new attempt clears it.
    native.shell.on("request_desktop_auth", () => ({ desktop_auth_token: "abc", auth_url: "", expires_in: 600 }));
    fireEvent.click(await signInButton());
    await advance(1000);
    native.shell.on("check_auth_status", () => ({ status: "expired" }));
    await advance(2000);
    await signInButton();
    expect(document.querySelector<HTMLElement>('[role="alert"]')?.hidden).toBe(true);
  });

  async function until(found: () => unknown) {
    for (let i = 0; i < 200 && !found(); i++) await advance(10);
  }

  it("follows a deep link to the page itself, inside the window without loading a new document", async () => {
    const native = fakeNative();
    native.shell.on("is_authenticated", () => true);
    native.shell.on("get_stored_auth", () => ["user-token", null]);
    window.history.replaceState(null, "", "/");
    try {
      render(
        <RootLayout>
          <p>home page</p>
        </RootLayout>,
      );
      await advance(0);
      expect(screen.getByText("home page")).toBeTruthy();
      await until(() => native.shell.listenerCount("deep-link://new-url") > 0);
      const before = window.history.length;
      native.shell.emit("deep-link://new-url", ["pellix://settings?tab=audio"]);
      await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
      expect(screen.getByRole("heading", { level: 1, name: "Settings" })).toBeTruthy();
      // The desktop settings show once their reads have settled.
      await until(() => screen.queryByRole("switch", { name: "Show meeting indicator" }));
      expect(screen.getByRole("switch", { name: "Show meeting indicator" })).toBeTruthy();
      expect(screen.getByRole("navigation", { name: "Main" })).toBeTruthy();
      expect(`${window.location.pathname}${window.location.search}`).toBe("/settings?tab=audio");
      expect(window.history.length).toBe(before + 1);
      // The same page load: its sign-in ran once and login completion once.
      expect(native.shell.argsOf("is_authenticated")).toHaveLength(1);
      expect(native.shell.argsOf("handle_login_completion")).toHaveLength(1);
      // The sign-in's return link has no page of its own: it shows the home page (here the
      // document's own), as the asset serving does.
      native.shell.emit("deep-link://new-url", ["pellix://auth-success"]);
      await until(() => screen.queryByText("home page"));
      expect(window.location.pathname).toBe("/auth-success");
      expect(screen.getByText("home page")).toBeTruthy();
      expect(screen.getByRole("navigation", { name: "Main" })).toBeTruthy();
      expect(native.shell.argsOf("handle_login_completion")).toHaveLength(1);
    } finally {
      window.history.replaceState(null, "", "/");
    }
  });

  it.each(["overlay", "notification", "ask-pellix-panel"])("the %s window keeps its own page when a link opens", async (label) => {
    fakeNative();
    shell!.uninstall();
    const native = fakeNative();
    (globalThis as Record<string, unknown>).__PELLIX_METADATA__ = { currentWindow: { label } };
    native.shell.on("plugin:deep-link|get_current", () => ["pellix://settings"]);
    window.history.replaceState(null, "", `/${label}`);
    try {
      render(
        <RootLayout path={`/${label}`}>
          <p>small window page</p>
        </RootLayout>,
      );
      await advance(100);
      native.shell.emit("deep-link://new-url", ["pellix://auth-success"]);
      await advance(100);
      expect(window.location.pathname).toBe(`/${label}`);
      expect(screen.getByText("small window page")).toBeTruthy();
      expect(native.shell.listenerCount("deep-link://new-url")).toBe(0);
      expect(native.shell.names()).not.toContain("plugin:deep-link|get_current");
    } finally {
      window.history.replaceState(null, "", "/");
    }
  });

  it("the top bar moves between its pages without loading a new document", async () => {
    const native = fakeNative();
    native.shell.on("is_authenticated", () => true);
    native.shell.on("get_stored_auth", () => ["user-token", null]);
    window.history.replaceState(null, "", "/");
    const marked = window as unknown as { __pellixMark?: string };
    marked.__pellixMark = "kept";
    try {
      render(
        <RootLayout>
          <main>
            <h1>home page</h1>
          </main>
        </RootLayout>,
      );
      await advance(0);
      await until(() => screen.queryByRole("link", { name: "Settings" }));
      // The click is cancelled: the page moves itself instead of the browser loading the link.
      expect(fireEvent.click(screen.getByRole("link", { name: "Settings" }))).toBe(false);
      await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
      expect(window.location.pathname).toBe("/settings");
      expect(screen.getByRole("link", { name: "Settings" }).getAttribute("aria-current")).toBe("page");
      expect(fireEvent.click(screen.getByRole("link", { name: "Home" }))).toBe(false);
      await until(() => screen.queryByText("home page"));
      expect(window.location.pathname).toBe("/");
      expect(screen.getByText("home page")).toBeTruthy();
      // One page load throughout: the mark survives and the sign-in ran once.
      expect(marked.__pellixMark).toBe("kept");
      expect(native.shell.argsOf("is_authenticated")).toHaveLength(1);
      expect(native.shell.argsOf("handle_login_completion")).toHaveLength(1);
      // "navigate-to-ask-pellix" moves the same way.
      native.shell.emit("navigate-to-ask-pellix");
      expect(window.location.pathname).toBe("/ask-pellix");
      expect(marked.__pellixMark).toBe("kept");
    } finally {
      delete marked.__pellixMark;
      window.history.replaceState(null, "", "/");
    }
  });

  it("secondary windows' pages are shown without a guard", async () => {
    fakeNative();
    (globalThis as Record<string, unknown>).__PELLIX_METADATA__ = { currentWindow: { label: "overlay" } };
    render(
      <RootLayout path="/overlay" documentRoute="/overlay">
        <p>overlay page</p>
      </RootLayout>,
    );
    await advance(0);
    expect(screen.getByText("overlay page")).toBeTruthy();
  });
});

describe("root error screen", () => {
  it("replaces the window and reports to the program's log", async () => {
    shell = installFakeShell();
    shell.on("plugin:deep-link|get_current", () => null);
    shell.on("is_authenticated", () => false);
    window.history.replaceState(null, "", "/?pellix-test-error=render");
    try {
      render(
        <RootLayout path="/">
          <p>page</p>
        </RootLayout>,
      );
      await advance(0);
      expect(screen.getByText("Something went wrong")).toBeTruthy();
      expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
      expect(shell.argsOf("log_from_webview")).toContainEqual({
        level: "error",
        message: "RootErrorBoundary caught: Error: Test error trigger: pellix-test-error=render",
      });
    } finally {
      window.history.replaceState(null, "", "/");
    }
  });
});

describe("browser approval page", () => {
  function renderApproval(search: string) {
    return render(
      <RootLayout path="/login">
        <DesktopAuthPage search={search} />
      </RootLayout>,
    );
  }

  it("without a code shows the error and makes no request", async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal("fetch", fetchMock);
    renderApproval("");
    await advance(0);
    expect(screen.getByText("No authorization code provided. Please try again from the desktop app.")).toBeTruthy();
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("approves the code only after the signed-in user clicks, then opens the program", async () => {
    localStorage.setItem("pellix_auth_token", "browser-session");
    const fetchMock = vi.fn(async (url: string, init?: RequestInit) => {
      if (url.endsWith("/api/users/me/")) return jsonResponse(200, { id: 1, email: "dev@pellix.local" });
      if (url.endsWith("/api/auth/desktop-approve/") && init?.method === "POST") return jsonResponse(200, { status: "approved" });
      return jsonResponse(404, {});
    });
    vi.stubGlobal("fetch", fetchMock);
    const assign = vi.fn();
    vi.stubGlobal("location", { ...window.location, assign, search: "", pathname: "/auth/desktop", origin: "http://127.0.0.1:3118" });
    renderApproval("?code=a%2Fb");
    await advance(0);
    expect(screen.getByText(/asks to sign in as dev@pellix.local/)).toBeTruthy();
    await advance(10_000);
    expect(fetchMock.mock.calls.map(([url]) => url)).not.toContain("http://127.0.0.1:8000/api/auth/desktop-approve/");

    fireEvent.click(screen.getByRole("button", { name: "Approve sign-in" }));
    await advance(0);
    const approve = fetchMock.mock.calls.find(([url]) => String(url).endsWith("/desktop-approve/"));
    expect(approve?.[0]).toBe("http://127.0.0.1:8000/api/auth/desktop-approve/");
    expect(JSON.parse(String(approve?.[1]?.body))).toEqual({ desktop_auth_token: "a/b" });
    expect(approve?.[1]?.headers).toMatchObject({ Authorization: "Token browser-session" });
    expect(screen.getByText("Desktop App Authorized!")).toBeTruthy();
    await advance(1000);
    expect(assign.mock.calls).toEqual([["pellix://auth-success"]]);
    await advance(4000);
    fireEvent.click(screen.getByRole("button", { name: "Open desktop app" }));
    expect(assign.mock.calls).toEqual([["pellix://auth-success"], ["pellix://auth-success"]]);
  });

  it("a signed-out browser goes to the web sign-in and returns with the same code", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => jsonResponse(401, { detail: "no session" })));
    const assign = vi.fn();
    vi.stubGlobal("location", { ...window.location, assign, search: "", pathname: "/auth/desktop", origin: "http://127.0.0.1:3118" });
    localStorage.setItem("pellix_auth_token", "stale");
    renderApproval("?code=x%20y");
    await advance(0);
    expect(assign).toHaveBeenCalledWith(`/login?redirectTo=${encodeURIComponent("/auth/desktop?code=x%20y")}`);
  });
});
