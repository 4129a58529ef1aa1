// The account menu's outside links: each opens in the user's browser through the program, and a
// failure to open is logged.
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { renderSignedIn, stubFetch, json, answerShellBasics } from "../ask/testing";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { quietConsole } from "../test/render";
import { AccountDropdownMenu } from "./ApplicationLayout";
import { helpCentreUrl } from "./externalLinks";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;

beforeEach(() => {
  log = quietConsole();
  shell = installFakeShell({ label: "main" });
  answerShellBasics(shell);
  stubFetch(() => json({}));
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function openMenu() {
  const trigger = screen.getByRole("button", { name: "Help and links" });
  act(() => {
    trigger.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, button: 0, pointerType: "mouse" }));
  });
}

describe("the account menu's links", () => {
  it.each([
    ["Help center", "https://feedback.pellix.io/en/help"],
    ["Contact support", "mailto:support@pellix.io"],
    ["Send feedback", "mailto:feedback@pellix.io"],
    ["Download the desktop apps", "https://pellix.io/download"],
    ["Download the mobile apps", "https://pellix.io/download/mobile"],
    ["Privacy policy", "https://pellix.io/privacy"],
    ["Terms of service", "https://pellix.io/terms"],
  ])("%s opens %s in the browser", async (label, url) => {
    shell.on("open_browser", () => null);
    renderSignedIn(<AccountDropdownMenu />);
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: label }));
    await act(async () => undefined);
    expect(shell.argsOf("open_browser")).toEqual([{ url }]);
  });

  it("a browser that does not open is logged and nothing else happens", async () => {
    shell.on("open_browser", () => {
      throw "Failed to open browser: no handler";
    });
    renderSignedIn(<AccountDropdownMenu />);
    openMenu();
    fireEvent.click(screen.getByRole("menuitem", { name: "Privacy policy" }));
    await act(async () => undefined);
    expect(log.logged("Failed to open external URL:")).toBe(true);
    expect(screen.getByRole("button", { name: "Sign out" })).toBeTruthy();
  });

  it("the help centre follows the language", () => {
    expect(helpCentreUrl("sk")).toBe("https://feedback.pellix.io/sk/help");
  });
});
