import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeLocale } from "../i18n/locale";
import { englishT } from "../i18n/LocaleProvider";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { DesktopSettings } from "./DesktopSettings";
import { currentEnvironmentName, switchApiEnvironment, versionLabel } from "./environments";
import { featureFlagsOf, isAskPanelRestricted } from "./useAskPanelRestriction";
import { VersionDisplay } from "./VersionDisplay";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;

const kList: [string, string][] = [
  ["Production", "https://api.pellix.io"],
  ["Staging", "https://api.staging.pellix.io"],
  ["Local Development", "http://127.0.0.1:8000"],
];

beforeEach(() => {
  vi.useFakeTimers();
  log = quietConsole();
  shell = installFakeShell();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

it.each([
  ["sv-SE", "sv"],
  ["DA", "da"],
  ["pt-BR", "en"],
  ["es", "es"],
  ["sk-SK", "sk"],
  ["", "en"],
  [null, "en"],
])("locale %s becomes %s", (code, locale) => {
  expect(normalizeLocale(code)).toBe(locale);
});

it("only an explicit false restricts the Ask panel", () => {
  expect(isAskPanelRestricted(featureFlagsOf({ id: 1 }))).toBe(false);
  expect(isAskPanelRestricted(featureFlagsOf({ id: 1, feature_flags: { ask_pellix_panel: true } } as never))).toBe(false);
  expect(isAskPanelRestricted(featureFlagsOf({ id: 1, feature_flags: { ask_pellix_panel: false } } as never))).toBe(true);
});

describe("version label", () => {
  it("names the environment unless it is production", () => {
    expect(versionLabel("1.1.0", "https://api.pellix.io", kList, englishT)).toBe("Version 1.1.0");
    expect(versionLabel("1.1.0", "https://api.pellix.io", kList.slice(1), englishT)).toBe("Version 1.1.0");
    expect(versionLabel("1.1.0", "http://127.0.0.1:8000", kList, englishT)).toBe("Version 1.1.0 (Local Development)");
    expect(currentEnvironmentName("https://elsewhere", kList)).toBe("Custom");
  });

  function serve() {
    shell.on("plugin:app|version", () => "1.1.0");
    shell.on("get_current_api_url", () => "http://127.0.0.1:8000");
    shell.on("get_available_api_urls", () => kList);
  }

  it("four quick clicks, a 2-second pause and one click do not open the switcher; five quick clicks do", async () => {
    serve();
    renderWithProviders(<VersionDisplay reload={() => undefined} />);
    await advance(0);
    const label = screen.getByRole("button", { name: "Version 1.1.0 (Local Development)" });
    for (let i = 0; i < 4; i++) fireEvent.click(label);
    await advance(2000);
    fireEvent.click(label);
    await advance(0);
    expect(screen.queryByText("Development Environment")).toBeNull();
    await advance(2000);
    for (let i = 0; i < 5; i++) fireEvent.click(label);
    await advance(0);
    expect(screen.getByText("Development Environment")).toBeTruthy();
  });

  it("a one-second press opens it; releasing earlier does not", async () => {
    serve();
    renderWithProviders(<VersionDisplay reload={() => undefined} />);
    await advance(0);
    const label = screen.getByRole("button", { name: /Version 1.1.0/ });
    fireEvent.pointerDown(label);
    await advance(900);
    fireEvent.pointerUp(label);
    await advance(500);
    expect(screen.queryByText("Development Environment")).toBeNull();
    fireEvent.pointerDown(label);
    await advance(1000);
    expect(screen.getByText("Development Environment")).toBeTruthy();
  });
});

describe("environment switch", () => {
  it("discards a running recording before signing out, then points at the new back end", async () => {
    let current = "http://127.0.0.1:8000";
    shell.on("is_recording", () => true);
    for (const cmd of ["discard_recording", "update_overlay_visibility", "handle_logout", "clear_auth"]) shell.on(cmd, () => null);
    shell.on("get_available_api_urls", () => kList.slice(0, 1));
    shell.on("set_api_url", (args) => ((current = String(args.url)), null));
    shell.on("get_current_api_url", () => current);
    const answer = await switchApiEnvironment("Staging");
    expect(answer).toBe("https://api.staging.pellix.io");
    expect(shell.names()).toEqual([
      "is_recording",
      "discard_recording",
      "update_overlay_visibility",
      "handle_logout",
      "clear_auth",
      "get_available_api_urls",
      "set_api_url",
      "get_current_api_url",
    ]);
  });
});

describe("desktop settings", () => {
  function serve(url: string) {
    shell.on("is_auto_start_enabled", () => true);
    shell.on("get_overlay_enabled", () => false);
    shell.on("is_mic_monitoring_active", () => true);
    shell.on("get_current_api_url", () => url);
    shell.on("get_available_api_urls", () => kList);
    shell.on("plugin:app|version", () => "1.1.0");
  }

  it("shows the switches from the native answers; a failed change keeps the old value", async () => {
    serve("https://api.pellix.io");
    shell.on("set_overlay_enabled", () => {
      throw "Store error: read-only";
    });
    renderWithProviders(<DesktopSettings />);
    await advance(0);
    const overlay = screen.getByRole("switch", { name: "Show meeting indicator" });
    expect(screen.getByRole("switch", { name: "Open Pellix when you log in" }).getAttribute("aria-checked")).toBe("true");
    expect(overlay.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(overlay);
    await advance(0);
    expect(overlay.getAttribute("aria-checked")).toBe("false");
    expect(log.logged("Failed to toggle overlay:")).toBe(true);
    expect(screen.queryByTestId("test-notification")).toBeNull();
  });

  it("the test notification is offered on the development back end and fires 2 s after the click", async () => {
    serve("http://127.0.0.1:8000");
    shell.on("test_notification_native", () => {
      throw "not here";
    });
    renderWithProviders(<DesktopSettings />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Show Notification in 2s" }));
    await advance(0);
    expect(screen.getByRole("button", { name: "Showing in 2s..." })).toBeTruthy();
    await advance(1000);
    expect(screen.getByRole("button", { name: "Showing in 1s..." })).toBeTruthy();
    expect(shell.names()).not.toContain("test_notification_native");
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(shell.names()).toContain("test_notification_native");
    expect(screen.getByText("Notification Test Failed")).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/macOS/);
  });

  // What the native side says of the shortcuts, at the page's start or later by the event.
  it("says when the shortcuts do not work here and why, also when the desktop answers later", async () => {
    serve("https://api.pellix.io");
    const none = { state: "unavailable", via: null, reason: "no portal with GlobalShortcuts", shortcuts: [] };
    const cases: { first: unknown; later?: unknown; shown: RegExp | null; testId: string }[] = [
      { first: none, shown: /not available on this desktop.*Why: no portal with GlobalShortcuts/s, testId: "shortcuts-unavailable" },
      { first: { state: "pending", via: null, reason: null, shortcuts: [] }, later: none, shown: /not available on this desktop/, testId: "shortcuts-unavailable" },
      {
        first: {
          state: "bound",
          via: "X11 key grabs",
          reason: null,
          shortcuts: [
            { shortcut: "Ctrl+Shift+J", bound: true, reason: null },
            { shortcut: "Ctrl+Shift+K", bound: false, reason: "Ctrl+Shift+K is held by another program" },
          ],
        },
        shown: /Ctrl\+Shift\+K does not work on this desktop\. Why: Ctrl\+Shift\+K is held/,
        testId: "shortcuts-partial",
      },
      { first: { state: "bound", via: "the desktop portal", reason: null, shortcuts: [{ shortcut: "Ctrl+Shift+J", bound: true, reason: null }] }, shown: null, testId: "shortcuts-unavailable" },
    ];
    for (const c of cases) {
      shell.on("get_global_shortcuts_status", () => c.first);
      const view = renderWithProviders(<DesktopSettings />);
      await advance(0);
      if (c.later) {
        expect(screen.queryByTestId(c.testId)).toBeNull();
        act(() => shell.emit("global-shortcuts-status", c.later));
      }
      if (c.shown) {
        expect(screen.getByTestId(c.testId).textContent).toMatch(c.shown);
      } else {
        expect(screen.queryByTestId("shortcuts-unavailable")).toBeNull();
        expect(screen.queryByTestId("shortcuts-partial")).toBeNull();
      }
      view.unmount();
    }
  });
});
