import { act, cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { ThemeProvider } from "./ThemeProvider";

// The engine as it behaves while a window gets no rendering update: a query made now has the
// desktop's current scheme, one made earlier keeps the old value and reports no change.
let desktopDark = false;
function stubEngineMedia() {
  vi.stubGlobal("matchMedia", (media: string) => {
    const matches = media === "(prefers-color-scheme: dark)" && desktopDark;
    return { media, matches, addEventListener: () => undefined, removeEventListener: () => undefined };
  });
}

const rootClass = () => (document.documentElement.classList.contains("dark") ? "dark" : "light");
const flush = () => act(() => Promise.resolve());

let shell: FakeShell;

beforeEach(() => {
  desktopDark = false;
  stubEngineMedia();
  shell = installFakeShell({ label: "notification" });
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.unstubAllGlobals();
  localStorage.clear();
});

describe("the system theme told of a new colour scheme by the program", () => {
  it("follows each change although the page's query reported none", async () => {
    render(<ThemeProvider>page</ThemeProvider>);
    await flush();
    expect(rootClass()).toBe("light");
    for (const dark of [true, false, true]) {
      desktopDark = dark;
      act(() => shell.emit("color-scheme-changed"));
      expect(rootClass()).toBe(dark ? "dark" : "light");
    }
  });

  it("takes a change made before its listener was registered", async () => {
    render(<ThemeProvider>page</ThemeProvider>);
    desktopDark = true;
    await flush();
    expect(shell.listenerCount("color-scheme-changed")).toBe(1);
    expect(rootClass()).toBe("dark");
  });

  it("keeps a chosen theme", async () => {
    localStorage.setItem("theme", "light");
    render(<ThemeProvider>page</ThemeProvider>);
    await flush();
    desktopDark = true;
    act(() => shell.emit("color-scheme-changed"));
    expect(rootClass()).toBe("light");
  });
});
