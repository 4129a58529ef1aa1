import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { loadingIndicator, shellHead, themeScript } from "../page-shell";
import { mountPage } from "./mount";

// Tells React that act() is available here.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function runThemeScript(prefersDark: boolean) {
  vi.stubGlobal("matchMedia", (query: string) => ({
    matches: prefersDark && query === "(prefers-color-scheme: dark)",
  }));
  new Function(themeScript)();
  const root = document.documentElement;
  return { classes: [...root.classList].sort(), scheme: root.style.colorScheme };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  localStorage.clear();
  document.documentElement.className = "";
  document.documentElement.removeAttribute("style");
  document.body.innerHTML = "";
});

describe("theme script of the page shell", () => {
  it.each([
    // stored value, system prefers dark, expected class
    [null, true, "dark"],
    [null, false, "light"],
    ["system", true, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
    ["bogus", false, "light"],
  ])("stored %s (system dark: %s) gives %s", (stored, prefersDark, expected) => {
    if (stored !== null) localStorage.setItem("theme", stored);
    document.documentElement.classList.add(expected === "dark" ? "light" : "dark");
    expect(runThemeScript(prefersDark)).toEqual({ classes: [expected], scheme: expected });
  });

  it("follows the system when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    expect(runThemeScript(true)).toEqual({ classes: ["dark"], scheme: "dark" });
  });

  it("is the first script of the head", () => {
    const head = shellHead({ notFound: false });
    expect(head.indexOf("<script>")).toBeLessThan(head.indexOf("<title>"));
    expect(head.match(/<script/g)).toHaveLength(1);
  });
});

describe("mountPage", () => {
  it("replaces the loading indicator with the page", async () => {
    document.body.innerHTML = loadingIndicator;
    let root: ReturnType<typeof mountPage> | undefined;
    await act(async () => {
      root = mountPage(<p>ready</p>);
    });
    expect(document.querySelector(".pellix-loading")).toBeNull();
    expect(document.getElementById("root")?.textContent).toBe("ready");
    act(() => root?.unmount());
  });
});
