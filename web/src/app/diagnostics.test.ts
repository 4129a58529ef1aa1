import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { installConsoleForwarder } from "./consoleForwarder";
import { formatConsoleArg } from "../lib/diagnostics";
import { isMainWindow } from "../lib/windows";

describe("formatConsoleArg", () => {
  class Meeting {}
  it.each([
    ["text", "text"],
    [new TypeError("bad"), "TypeError: bad"],
    [3.5, "3.5"],
    [false, "false"],
    [null, "null"],
    [undefined, "undefined"],
    [{ a: 1 }, "[Object]"],
    [[1, 2], "[Array]"],
    [new Meeting(), "[Meeting]"],
    [Object.create(null), "[object]"],
  ])("%s", (value, text) => {
    expect(formatConsoleArg(value)).toBe(text);
  });
});

describe("installConsoleForwarder", () => {
  let shell: FakeShell;
  const original = { error: console.error, warn: console.warn, info: console.info };
  const lines = () => shell.argsOf("log_from_webview");

  beforeAll(() => {
    console.error = vi.fn();
    console.warn = vi.fn();
    console.info = vi.fn();
    shell = installFakeShell();
    expect(installConsoleForwarder()).toBe(true);
  });

  afterAll(() => {
    Object.assign(console, original);
    shell.uninstall();
  });

  it("forwards errors and warnings after the original output, not other output", () => {
    console.error(new Error("boom"), { x: 1 });
    console.warn("careful", 2);
    console.info("hello");
    expect(lines()).toEqual([
      { level: "error", message: "Error: boom [Object]" },
      { level: "warn", message: "careful 2" },
    ]);
  });

  it("forwards uncaught errors and unhandled rejections", () => {
    shell.calls.length = 0;
    window.dispatchEvent(new ErrorEvent("error", { error: new Error("kaput"), message: "kaput" }));
    const rejection = new Event("unhandledrejection") as Event & { reason?: unknown };
    rejection.reason = new RangeError("late");
    window.dispatchEvent(rejection);
    expect(lines()).toEqual([
      { level: "error", message: "Uncaught: kaput" },
      { level: "error", message: "Unhandled rejection: RangeError: late" },
    ]);
  });

  it("drops a failed send without logging it again", async () => {
    shell.calls.length = 0;
    shell.on("log_from_webview", () => {
      throw "rate limited";
    });
    console.error("once");
    await new Promise((r) => setTimeout(r, 0));
    expect(lines()).toHaveLength(1);
    expect(installConsoleForwarder()).toBe(true); // installed once; a second call changes nothing
    console.warn("again");
    expect(lines()).toHaveLength(2);
  });
});

describe("isMainWindow", () => {
  it.each([
    ["outside the shell", undefined, true],
    ["the main window", "main", true],
    ["the overlay window", "overlay", false],
    ["the Ask panel", "ask-pellix-panel", false],
    ["an unreadable label", null, true],
  ])("%s", (_, label, expected) => {
    const shell = label === undefined ? null : installFakeShell({ label });
    try {
      expect(isMainWindow()).toBe(expected);
    } finally {
      shell?.uninstall();
    }
  });
});
