import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { mapDeepLink, navigateInWindow, setupDeepLinkHandler } from "./deepLinks";
import { navigateClientSide, reachedByLink } from "../lib/navigation";
import { installDeepLinks } from "./useDeepLinks";

describe("mapDeepLink", () => {
  it.each([
    ["pellix://meetings/detail?id=42", "/meetings/detail?id=42"],
    ["com.pellix.io://meetings/detail?id=42", "/meetings/detail?id=42"],
    ["pellix://settings", "/settings"],
    ["pellix://auth-success", "/auth-success"],
    ["pellix:///settings", "/settings"],
    ["pellix://auth/arcade?flow_id=a%20b", "/auth/arcade?flow_id=a+b"],
    ["pellix://x?a=1?b=2", "/x?a=1"], // text after a second "?" is dropped
    ["pellix://x?", "/x"],
    ["https://app.pellix.io/meetings?id=7", "/meetings?id=7"],
    ["https://app.staging.pellix.io/", "/"],
    ["http://127.0.0.1:3118/settings", "/settings"],
    ["https://app.pellix.io.evil.example/x", null],
    ["https://evil.example/settings", null],
    ["http://app.pellix.io/settings", null],
    ["http://127.0.0.1:8000/settings", null],
    ["ftp://app.pellix.io/x", null],
    ["mailto:someone@pellix.io", null],
    // Another host can never come out as a protocol-relative route.
    ["pellix:////evil.example/path", "/evil.example/path"],
    ["pellix://\\\\evil.example/path", "/evil.example/path"],
    ["https://app.pellix.io//evil.example/x", "/evil.example/x"],
  ])("%s -> %s", (link, route) => {
    expect(mapDeepLink(link)).toBe(route);
  });

  it("throws on a web link it cannot parse", () => {
    expect(() => mapDeepLink("https://")).toThrow();
  });
});

describe("setupDeepLinkHandler", () => {
  let shell: FakeShell;

  beforeEach(() => {
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    shell = installFakeShell();
    sessionStorage.clear();
  });

  afterEach(() => {
    shell.uninstall();
    vi.restoreAllMocks();
  });

  it("follows the first mapping link of the launch list once per window", async () => {
    shell.on("plugin:deep-link|get_current", () => ["https://evil.example/", "pellix://settings", "pellix://other"]);
    const navigate = vi.fn();
    const remove = await setupDeepLinkHandler(navigate);
    expect(navigate.mock.calls).toEqual([["/settings"]]);
    remove();
    // The next page of the same window does not follow the same launch link again.
    (await setupDeepLinkHandler(navigate))();
    expect(navigate).toHaveBeenCalledTimes(1);
  });

  it("follows the first mapping link of each new-url event until removed", async () => {
    shell.on("plugin:deep-link|get_current", () => null);
    const navigate = vi.fn();
    const remove = await setupDeepLinkHandler(navigate);
    await Promise.resolve();
    shell.emit("deep-link://new-url", ["pellix://a", "pellix://b"]);
    shell.emit("deep-link://new-url", ["nope://x"]);
    expect(navigate.mock.calls).toEqual([["/a"]]);
    remove();
    expect(shell.listenerCount("deep-link://new-url")).toBe(0);
  });

  it("removes a listener whose registration finishes after the unmount", async () => {
    let answer: (v: null) => void = () => undefined;
    shell.on("plugin:deep-link|get_current", () => new Promise((r) => (answer = r)));
    const remove = installDeepLinks(vi.fn());
    remove();
    await vi.waitFor(() => expect(shell.argsOf("plugin:deep-link|get_current")).toHaveLength(1));
    answer(null);
    await vi.waitFor(() => expect(shell.argsOf("plugin:event|unlisten")).toHaveLength(1));
    expect(shell.listenerCount("deep-link://new-url")).toBe(0);
  });

  it("logs a failed installation and leaves no handler", async () => {
    shell.on("plugin:deep-link|get_current", () => {
      throw "Command plugin:deep-link|get_current not allowed by ACL";
    });
    await expect(setupDeepLinkHandler(vi.fn())).rejects.toBeDefined();
    expect(console.error).toHaveBeenCalledWith("Failed to setup deep link handler:", expect.anything());
    expect(shell.listenerCount("deep-link://new-url")).toBe(0);
  });
});

describe("a page reached by a link", () => {
  it("knows it was reached by a link, and a move of the program's own does not", () => {
    vi.spyOn(console, "log").mockImplementation(() => undefined);
    navigateInWindow("/login?redirectTo=%2F");
    expect([window.location.pathname, reachedByLink()]).toEqual(["/login", true]);
    navigateClientSide("/settings");
    expect(reachedByLink()).toBe(false);
    window.history.back();
    window.history.replaceState(null, "", "/");
  });
});
