import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { quietConsole } from "../test/render";
import { AskPellixPage } from "./AskPellixPage";
import { answerShellBasics, json, renderSignedIn, stubFetch } from "./testing";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;

beforeEach(() => {
  log = quietConsole();
  shell = installFakeShell({ label: "main" });
  answerShellBasics(shell);
  for (const cmd of ["store_chat_transfer", "show_ask_pellix_panel", "set_ask_pellix_panel_expanded", "hide_main_window"]) shell.on(cmd, () => null);
  shell.on("get_pending_chat_transfer", () => null);
  shell.on("get_pending_screenshot", () => null);
  shell.on("check_accessibility_permission", () => true);
  shell.on("get_focused_app", () => ({ name: "Zoom", pid: 42, icon: null }));
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  window.history.replaceState(null, "", "/");
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("main window's Ask page", () => {
  it("a chat from the address that the API answers 404 leaves the page on /ask-pellix with a new chat", async () => {
    window.history.replaceState(null, "", "/ask-pellix?chat=%20gone%20");
    const calls = stubFetch((url) => (url.includes("/api/chats/gone/") ? json({ detail: "Not found." }, 404) : json({ results: [] })));
    renderSignedIn(<AskPellixPage />);
    await waitFor(() => expect(calls.some((c) => c.url.includes("/api/chats/gone/"))).toBe(true));
    await waitFor(() => expect(window.location.pathname + window.location.search).toBe("/ask-pellix"));
    expect(screen.getByRole("heading", { name: "Ask Pellix" })).toBeTruthy();
  });

  it("offers the focused app without adopting it, and collapsing stores the chat before showing the panel", async () => {
    stubFetch(() => json({ results: [] }));
    renderSignedIn(<AskPellixPage />);
    await screen.findByRole("button", { name: "Zoom" });
    expect(screen.queryByRole("button", { name: "Remove reference screen" })).toBeNull();
    fireEvent.change(screen.getByPlaceholderText("Ask Pellix anything about your meetings..."), { target: { value: "carry me" } });
    fireEvent.click(screen.getByRole("button", { name: "Collapse to panel" }));
    await waitFor(() => expect(shell.names()).toContain("hide_main_window"));
    expect(shell.argsOf("store_chat_transfer")).toEqual([
      { direction: "main-to-panel", payload: JSON.stringify({ chatId: null, inputText: "carry me", attachments: [], selectedApp: null }) },
    ]);
    const names = shell.names();
    expect(names.indexOf("show_ask_pellix_panel")).toBeGreaterThan(names.indexOf("store_chat_transfer"));
    expect(shell.argsOf("set_ask_pellix_panel_expanded")).toEqual([{ expanded: true }]);
  });

  it("a failed store on collapse goes no further", async () => {
    shell.on("store_chat_transfer", () => {
      throw "store refused";
    });
    stubFetch(() => json({ results: [] }));
    renderSignedIn(<AskPellixPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Collapse to panel" }));
    await waitFor(() => expect(log.logged("[AskPellixPage] Failed to collapse to panel:")).toBe(true));
    expect(shell.names()).not.toContain("show_ask_pellix_panel");
    expect(shell.names()).not.toContain("hide_main_window");
  });

  it("a transfer from the panel opens its chat with the text and the app picked", async () => {
    const payload = JSON.stringify({ chatId: "c5", inputText: "from the panel", attachments: [], selectedApp: { name: "Slack", pid: 7, icon: null } });
    shell.on("get_pending_chat_transfer", () => payload);
    const calls = stubFetch((url) => (url.includes("/api/chats/c5/") ? json({ id: "c5", title: "Standup", messages: [{ role: "user", content: "earlier" }] }) : json({ results: [] })));
    renderSignedIn(<AskPellixPage />);
    await screen.findByRole("heading", { name: "Standup" });
    expect((screen.getByPlaceholderText("Ask Pellix anything about your meetings...") as HTMLTextAreaElement).value).toBe("from the panel");
    expect(screen.getByRole("button", { name: "Remove reference screen" })).toBeTruthy();
    act(() => shell.emit("panel-to-main-transfer-ready", payload));
    expect(calls.filter((c) => c.url.includes("/api/chats/c5/")).length).toBe(1);
  });
});
