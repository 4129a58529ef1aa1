// The pages of one window as the user moves through them: routes that belong to their window,
// one frame for the general pages, back and forward, and the integration callback page.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import "./HomePage"; // the lazy pages resolve at once
import "../auth/LoginPage";
import "../settings/SettingsPage";
import "./ArcadeCallbackPage";
import "../ask/AskPellixPanelPage";
import "../overlay/OverlayPage";
import { resetPlatformServicesForTests } from "../platform/services";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { HomePage } from "./HomePage";
import { RootLayout } from "./RootLayout";
import { ArcadeCallbackPage, arcadeProgramLink } from "./ArcadeCallbackPage";
import { AppWithToasts } from "../lib/toasts";
import { never } from "../test/fakeShell";
import { SettingsPage } from "../settings/SettingsPage";
import { LoginPage } from "../auth/LoginPage";
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
async function until(found: () => unknown) {
  for (let i = 0; i < 200 && !found(); i++) await advance(10);
}

let shell: FakeShell;
let fetchMock: ReturnType<typeof vi.fn>;

function signedInNative(label = "main") {
  shell = installFakeShell({ label });
  for (const cmd of ["handle_login_completion", "update_overlay_visibility", "ask_pellix_panel_react_ready", "set_ask_pellix_panel_expanded", "set_ask_pellix_panel_restriction"]) {
    shell.on(cmd, () => null);
  }
  shell.on("plugin:deep-link|get_current", () => null);
  shell.on("is_authenticated", () => true);
  shell.on("get_stored_auth", () => ["user-token", null]);
  shell.on("is_recording", () => false);
  shell.on("is_paused", () => false);
  shell.on("check_min_version", () => ({ supported: true, min_version: "1.0.0" }));
  shell.on("get_current_api_url", () => "http://127.0.0.1:8000");
  shell.on("get_available_api_urls", () => [["Local Development", "http://127.0.0.1:8000"]]);
  shell.on("plugin:app|version", () => "1.1.0");
  shell.on("plugin:updater|check", () => null);
  for (const cmd of ["is_auto_start_enabled", "get_overlay_enabled", "is_mic_monitoring_active"]) shell.on(cmd, () => true);
  return shell;
}

const count = (cmd: string) => shell.names().filter((n) => n === cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
  for (const level of ["log", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => undefined);
  resetPlatformServicesForTests();
  sessionStorage.clear();
  window.history.replaceState(null, "", "/");
  fetchMock = vi.fn(async () => new Response(JSON.stringify({ id: 1, email: "dev@pellix.local" }), { status: 200, headers: { "Content-Type": "application/json" } }));
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  cleanup();
  shell?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  localStorage.clear();
  window.history.replaceState(null, "", "/");
});

const home = () => screen.queryByRole("heading", { level: 1, name: "Welcome back, " }) ?? screen.queryByText(/^Welcome/);
const topBar = () => screen.queryByRole("navigation", { name: "Main" });

describe("routes belong to their window", () => {
  it.each(["pellix://overlay", "pellix://ask-pellix-panel", "pellix://notification"])("%s in main shows Home with its top bar and tells the program nothing", async (link) => {
    signedInNative();
    render(
      <RootLayout documentRoute="/">
        <HomePage />
      </RootLayout>,
    );
    await until(() => shell.listenerCount("deep-link://new-url") > 0);
    shell.emit("deep-link://new-url", [link]);
    await advance(500);
    expect(home()).toBeTruthy();
    expect(topBar()).toBeTruthy();
    expect(screen.getByRole("link", { name: "Home" }).getAttribute("aria-current")).toBe("page");
    expect(document.querySelector("[data-overlay-window], [data-ask-pellix-panel], [data-notification-window]")).toBeNull();
    for (const cmd of ["ask_pellix_panel_react_ready", "set_ask_pellix_panel_expanded", "init_notification_panel", "notification_react_ready"]) expect(count(cmd)).toBe(0);
  });

  it("main loaded at a small window's address shows Home too", async () => {
    signedInNative();
    window.history.replaceState(null, "", "/ask-pellix-panel");
    render(
      <RootLayout documentRoute="/ask-pellix-panel">
        <p>panel page</p>
      </RootLayout>,
    );
    await until(() => home());
    expect(home()).toBeTruthy();
    expect(topBar()).toBeTruthy();
    expect(screen.queryByText("panel page")).toBeNull();
  });

  it("main signed out at a small window's address shows the sign-in screen, not an unguarded Home", async () => {
    signedInNative();
    shell.on("is_authenticated", () => false);
    shell.on("get_stored_auth", () => null);
    window.history.replaceState(null, "", "/overlay");
    render(
      <RootLayout documentRoute="/overlay">
        <p>overlay page</p>
      </RootLayout>,
    );
    await until(() => screen.queryByRole("button", { name: "Sign In with Browser" }));
    expect(screen.getByRole("button", { name: "Sign In with Browser" })).toBeTruthy();
    expect(screen.queryByText("Start taking notes")).toBeNull();
  });

  it("a small window shows only its own page", async () => {
    signedInNative("overlay");
    window.history.replaceState(null, "", "/settings");
    render(
      <RootLayout documentRoute="/overlay">
        <p>overlay page</p>
      </RootLayout>,
    );
    await advance(100);
    expect(screen.getByText("overlay page")).toBeTruthy();
    expect(topBar()).toBeNull();
  });
});

describe("one frame for the general pages", () => {
  it("Home visited twice sends one update request, and the frame stays mounted", async () => {
    signedInNative();
    render(
      <RootLayout documentRoute="/">
        <HomePage />
      </RootLayout>,
    );
    await until(() => topBar());
    await advance(100);
    const frame = document.querySelector(".pellix-app-layout");
    fireEvent.click(screen.getByRole("link", { name: "Settings" }));
    await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
    fireEvent.click(screen.getByRole("link", { name: "Home" }));
    await until(() => home());
    fireEvent.click(screen.getByRole("link", { name: "Settings" }));
    await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
    fireEvent.click(screen.getByRole("link", { name: "Home" }));
    await until(() => home());
    await advance(100);
    expect(count("plugin:updater|check")).toBe(1);
    expect(count("is_auto_start_enabled")).toBe(1);
    expect(document.querySelector(".pellix-app-layout")).toBe(frame);
  });

  it("Settings shows a loading state, not default values, until its reads answer", async () => {
    signedInNative();
    for (const cmd of ["is_auto_start_enabled", "plugin:app|version"]) shell.on(cmd, () => never());
    window.history.replaceState(null, "", "/settings");
    render(
      <RootLayout documentRoute="/settings">
        <SettingsPage />
      </RootLayout>,
    );
    await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
    await advance(1000);
    expect(screen.queryAllByRole("switch")).toHaveLength(0);
    expect(screen.queryByText(/1\.0\.0/)).toBeNull();
    expect(screen.getByTestId("desktop-settings-loading")).toBeTruthy();
  });

  it("back and forward move through the window's history and are disabled at its ends", async () => {
    signedInNative();
    render(
      <RootLayout documentRoute="/">
        <HomePage />
      </RootLayout>,
    );
    await until(() => topBar());
    const back = () => screen.getByRole("button", { name: "Back" }) as HTMLButtonElement;
    const forward = () => screen.getByRole("button", { name: "Forward" }) as HTMLButtonElement;
    expect([back().disabled, forward().disabled]).toEqual([true, true]);

    fireEvent.click(screen.getByRole("link", { name: "Settings" }));
    await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
    expect([back().disabled, forward().disabled]).toEqual([false, true]);

    fireEvent.click(back());
    await until(() => window.location.pathname === "/" && home());
    expect(window.location.pathname).toBe("/");
    expect([back().disabled, forward().disabled]).toEqual([true, false]);

    fireEvent.click(forward());
    await until(() => screen.queryByRole("heading", { level: 1, name: "Settings" }));
    expect(window.location.pathname).toBe("/settings");
    expect([back().disabled, forward().disabled]).toEqual([false, true]);

    // A new page after going back drops what forward could reach.
    fireEvent.click(back());
    await until(() => window.location.pathname === "/");
    fireEvent.click(screen.getByRole("link", { name: "Settings" }));
    await until(() => window.location.pathname === "/settings");
    expect([back().disabled, forward().disabled]).toEqual([false, true]);
  });
});

describe("the integration callback page", () => {
  function renderCallback(search: string, open = vi.fn()) {
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const view = render(
      <QueryClientProvider client={client}>
        <AppWithToasts>
          <ArcadeCallbackPage search={search} open={open} />
        </AppWithToasts>
      </QueryClientProvider>,
    );
    const rerender = (next: string) =>
      view.rerender(
        <QueryClientProvider client={client}>
          <AppWithToasts>
            <ArcadeCallbackPage search={next} open={open} />
          </AppWithToasts>
        </QueryClientProvider>,
      );
    return { open, rerender };
  }
  const confirmPosts = () =>
    fetchMock.mock.calls.filter(([url]) => String(url).endsWith("/api/integrations/arcade-verify-confirm/")) as [string, RequestInit][];

  it("in the program names the account and posts nothing until the user confirms, then says Connected! and moves to Settings after 1,500 ms", async () => {
    signedInNative();
    window.history.replaceState(null, "", "/auth/arcade?flow_id=f%2F1");
    renderCallback("?flow_id=f%2F1");
    await until(() => screen.queryByText("It will be connected to dev@pellix.local."));
    expect(screen.getByText("Connection request: f/1")).toBeTruthy();
    await advance(5000);
    expect(confirmPosts()).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await until(() => screen.queryByText("Connected!"));
    const [[url, init]] = confirmPosts();
    expect(url).toBe("http://127.0.0.1:8000/api/integrations/arcade-verify-confirm/");
    expect(init.method).toBe("POST");
    expect(JSON.parse(String(init.body))).toEqual({ flow_id: "f/1" });
    await advance(1400);
    expect(window.location.pathname).toBe("/auth/arcade");
    await advance(100);
    expect(window.location.pathname).toBe("/settings");
  });

  it("in the program, Cancel sends nothing and goes to Settings", async () => {
    signedInNative();
    renderCallback("?flow_id=abc");
    await until(() => screen.queryByRole("button", { name: "Cancel" }));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance(2000);
    expect(confirmPosts()).toEqual([]);
    expect(window.location.pathname).toBe("/settings");
  });

  it("in the program, a second flow arriving after a confirmed one waits for its own click", async () => {
    signedInNative();
    const { rerender } = renderCallback("?flow_id=first");
    await until(() => screen.queryByRole("button", { name: "Connect" })?.hasAttribute("disabled") === false);
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await until(() => screen.queryByText("Connected!"));
    rerender("?flow_id=second");
    await until(() => screen.queryByText("Connection request: second"));
    await advance(3000);
    expect(confirmPosts().map(([, init]) => JSON.parse(String(init.body)).flow_id)).toEqual(["first"]);
  });

  it.each([
    [401, true],
    [403, true],
    [500, false],
  ])("in the browser posts at once, and an answer of %s hands the flow to the program: %s", async (status, hands) => {
    fetchMock.mockImplementation(async () => new Response("{}", { status, headers: { "Content-Type": "application/json" } }));
    const { open } = renderCallback("?flow_id=abc");
    await until(() => open.mock.calls.length > 0 || screen.queryByText("Could not connect the integration"));
    expect(confirmPosts()).toHaveLength(1);
    expect(open.mock.calls).toEqual(hands ? [[arcadeProgramLink("abc")]] : []);
    expect(arcadeProgramLink("a b")).toBe("pellix://auth/arcade?flow_id=a%20b");
  });

  it("without a flow id sends nothing", async () => {
    renderCallback("");
    await advance(0);
    expect(fetchMock).not.toHaveBeenCalled();
    expect(screen.getByText(/names no connection/)).toBeTruthy();
  });
});

describe("pages that belong in the browser", () => {
  const refusal = () => screen.queryByRole("heading", { name: "This page belongs in your browser" });

  it("a link to the sign-in approval shows the refusal in the program, with no Approve button and no request", async () => {
    signedInNative();
    render(
      <RootLayout documentRoute="/">
        <HomePage />
      </RootLayout>,
    );
    await until(home);
    fetchMock.mockClear();
    act(() => shell.emit("deep-link://new-url", ["pellix://auth/desktop?code=X"]));
    await until(refusal);
    expect(refusal()).toBeTruthy();
    await advance(3000);
    expect(screen.queryByRole("button", { name: /Approve/ })).toBeNull();
    expect(fetchMock.mock.calls.filter(([url]) => String(url).includes("/api/auth/"))).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Go to Home" }));
    await until(home);
    expect(window.location.pathname).toBe("/");
  });

  it("the sign-in page refuses a link, and shows itself when the program goes there", async () => {
    signedInNative();
    window.history.replaceState({ pellixIndex: 1, pellixViaLink: true }, "", "/login?redirectTo=%2Fauth%2Fdesktop%3Fcode%3DX");
    // jsdom reports a document navigation (the sign-in page's redirect) as not implemented.
    const navigated = () => vi.mocked(console.error).mock.calls.some((args) => args.some((a) => String(a).includes("navigation")));
    const view = render(
      <RootLayout documentRoute="/login">
        <LoginPage />
      </RootLayout>,
    );
    await until(refusal);
    expect(refusal()).toBeTruthy();
    await advance(2000);
    expect(navigated()).toBe(false);
    view.unmount();

    window.history.replaceState({ pellixIndex: 1 }, "", "/login");
    render(
      <RootLayout documentRoute="/login">
        <LoginPage />
      </RootLayout>,
    );
    const itself = () => screen.queryByRole("button", { name: "Sign In with Browser" }) ?? screen.queryAllByText(/Redirecting|Checking/)[0];
    await until(itself);
    expect(itself()).toBeTruthy();
    expect(refusal()).toBeNull();
  });
});
