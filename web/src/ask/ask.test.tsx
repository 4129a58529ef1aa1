import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole } from "../test/render";
import { ThemeProvider } from "../theme/ThemeProvider";
import { AskPellixPanelPage, resetPanelReadyForTests } from "./AskPellixPanelPage";
import { ChatWindow, kSendFailedToast, type ChatWindowHandle } from "./ChatWindow";
import { SseParser, answerTextOf } from "./chatApi";
import { useIsRecording } from "../recording/useIsRecording";
import { acceptHandedOverPath, injectScreenshotFile, isScreenshotPath, screenshotFileName, useScreenshotCapturedEvent } from "./screenshots";
import { answerShellBasics, json, kApi, renderSignedIn, stubFetch } from "./testing";
import { parseTransfer } from "./transfer";
import { usePanelTransfer } from "./usePanelTransfer";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;

beforeEach(() => {
  log = quietConsole();
  shell = installFakeShell({ label: "ask-pellix-panel" });
  answerShellBasics(shell);
  for (const cmd of [
    "ask_pellix_panel_react_ready",
    "set_ask_pellix_panel_expanded",
    "store_chat_transfer",
    "show_main_window",
    "hide_ask_pellix_panel",
    "close_ask_pellix_panel",
  ]) {
    shell.on(cmd, () => null);
  }
  shell.on("get_pending_screenshot", () => null);
  shell.on("check_accessibility_permission", () => true);
  shell.on("get_focused_app", () => null);
  resetPanelReadyForTests();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// A reload keeps the window's session storage but loads the page's modules anew.
function resetPanelReadyForTestsKeepingView() {
  const kept = sessionStorage.getItem("pellix_ask_panel_view");
  resetPanelReadyForTests();
  if (kept !== null) sessionStorage.setItem("pellix_ask_panel_view", kept);
}

describe("server-sent events", () => {
  it("splits events on blank lines across chunks, skips bad data and reads a last event without its blank line", () => {
    const parser = new SseParser();
    expect(parser.push('data: {"type":"TEXT_MESSAGE_CONTENT","delta":"Hel')).toEqual([]);
    expect(parser.push('lo"}\r\n\r\ndata: not json\n\nevent: x\ndata: {"type":"RUN_FINISHED"}\n\n')).toEqual([
      { type: "TEXT_MESSAGE_CONTENT", delta: "Hello" },
      { type: "RUN_FINISHED" },
    ]);
    parser.push('data: {"type":"token","content":"!"}');
    expect(parser.finish()).toEqual([{ type: "token", content: "!" }]);
    expect(["Hello", "", "!"]).toEqual([{ type: "TEXT_MESSAGE_CONTENT", delta: "Hello" }, { type: "RUN_FINISHED" }, { type: "token", content: "!" }].map(answerTextOf));
  });
});

describe("screenshot paths", () => {
  it.each([
    ["/home/u/.local/share/com.pellix.io/screenshots/shot-1.png", true, "shot-1.png"],
    ["C:\\Users\\u\\AppData\\Roaming\\com.pellix.io\\screenshots\\shot 2.png", true, "shot 2.png"],
    ["/home/u/.local/share/com.pellix.io/screenshots/../pellix_auth.json", false, "pellix_auth.json"],
    ["/etc/passwd", false, "passwd"],
    ["screenshots/relative.png", false, "relative.png"],
    ["/home/u/screenshots/", false, "screenshot.png"],
  ])("%s: accepted %s, named %s", (path, ok, name) => {
    expect(isScreenshotPath(path)).toBe(ok);
    expect(screenshotFileName(path)).toBe(name);
  });

  it("reads only a path the program handed over, as a PNG named after the file", async () => {
    shell.on("plugin:fs|read_file", () => [137, 80, 78, 71]);
    const added: File[] = [];
    const outside = "/home/u/Documents/screenshots-not/x.png";
    expect(acceptHandedOverPath(outside)).toBe(false);
    await injectScreenshotFile(outside, (files) => added.push(...files));
    await injectScreenshotFile("/data/screenshots/never-handed.png", (files) => added.push(...files));
    expect(shell.argsOf("plugin:fs|read_file")).toHaveLength(0);
    expect(log.logged("[injectScreenshotFile] Failed to read screenshot file:")).toBe(true);

    const path = "C:\\Users\\u\\AppData\\Roaming\\com.pellix.io\\screenshots\\area.png";
    expect(acceptHandedOverPath(path)).toBe(true);
    await injectScreenshotFile(path, (files) => added.push(...files));
    expect(shell.argsOf("plugin:fs|read_file")).toEqual([{ path }]);
    expect(added.map((f) => [f.name, f.type, f.size])).toEqual([["area.png", "image/png", 4]]);
  });
});

describe("transfer payloads", () => {
  it("keeps only well-formed parts and refuses what is not an object", () => {
    expect(parseTransfer('{"chatId":"c1","inputText":"hi","attachments":[{"id":"a1","file_url":"u","original_filename":"f.png","file_type":"image/png"},{"x":1}],"selectedApp":{"name":"Zoom","pid":42,"icon":null}}')).toEqual({
      chatId: "c1",
      inputText: "hi",
      attachments: [{ id: "a1", file_url: "u", original_filename: "f.png", file_type: "image/png" }],
      selectedApp: { name: "Zoom", pid: 42, icon: null },
    });
    expect(parseTransfer("{}")).toEqual({ chatId: null, inputText: "", attachments: [], selectedApp: null });
    expect(() => parseTransfer("[1]")).toThrow();
    expect(() => parseTransfer("{nope")).toThrow();
  });

  it("the main window takes the same payload once, from the pending check and the event", async () => {
    vi.useFakeTimers();
    const payload = JSON.stringify({ chatId: "c9", inputText: "draft", attachments: [], selectedApp: null });
    shell.on("get_pending_chat_transfer", () => payload);
    const taken: unknown[] = [];
    function Probe() {
      const { transfer } = usePanelTransfer();
      if (transfer && !taken.includes(transfer)) taken.push(transfer);
      return null;
    }
    renderSignedIn(<Probe />);
    await advance(0);
    act(() => shell.emit("panel-to-main-transfer-ready", payload));
    await advance(0);
    expect(taken).toHaveLength(1);
    act(() => shell.emit("panel-to-main-transfer-ready", "{broken"));
    await advance(0);
    expect(log.logged("[usePanelTransfer] Failed to parse transfer payload:")).toBe(true);
    act(() => shell.emit("panel-to-main-transfer-ready", payload.replace("draft", "more")));
    await advance(0);
    expect(taken).toHaveLength(2);
  });
});

describe("a refused listener registration", () => {
  it("is logged in each hook's own words", async () => {
    vi.useFakeTimers();
    shell.on("plugin:event|listen", () => {
      throw "listening is not allowed";
    });
    function Probe() {
      usePanelTransfer();
      useScreenshotCapturedEvent(() => undefined);
      useIsRecording();
      return null;
    }
    renderSignedIn(<Probe />);
    await advance(0);
    for (const line of [
      "[usePanelTransfer] failed to register listener:",
      "[useScreenshotCapturedEvent] failed to register listener:",
      "[useIsRecording] Failed to register listeners:",
    ]) {
      expect(log.error.mock.calls.some((args) => args[0] === line && args[1] === "listening is not allowed"), line).toBe(true);
    }
  });
});

describe("Ask panel", () => {
  beforeEach(() => {
    stubFetch((url) => (url.includes("/api/chats/") ? json({ results: [] }) : json({}, 404)));
  });

  const expandedCalls = () => shell.argsOf("set_ask_pellix_panel_expanded").map((a) => a.expanded);
  const launcher = () => screen.getByRole("button", { name: "Open Ask Pellix" });

  it.each([
    [4, 0, true],
    [0, 4, true],
    [5, 0, false],
    [0, -5, false],
  ])("a launcher press that moves (%i, %i) px expands: %s", async (dx, dy, expands) => {
    vi.useFakeTimers();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    expect(launcher().hasAttribute("data-pellix-drag-region")).toBe(true);
    fireEvent.pointerDown(launcher(), { screenX: 300, screenY: 400 });
    fireEvent.click(launcher(), { screenX: 300 + dx, screenY: 400 + dy });
    await advance(0);
    expect(expandedCalls()).toEqual(expands ? [true] : []);
    expect(screen.queryByRole("button", { name: "Open Ask Pellix" }) === null).toBe(expands);
  });

  it("a reloaded expanded panel stays expanded on its chat, with the focus in its input", async () => {
    vi.useFakeTimers();
    const first = renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    fireEvent.keyDown(launcher(), { key: "Enter" });
    await advance(20);
    const input = () => screen.getByPlaceholderText("Ask Pellix anything about your meetings...");
    expect(document.activeElement).toBe(input());
    // The page is loaded anew in the same window.
    first.unmount();
    resetPanelReadyForTestsKeepingView();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(20);
    expect(screen.queryByRole("button", { name: "Open Ask Pellix" })).toBeNull();
    expect(document.activeElement).toBe(input());
    // Collapsed, it reloads as the launcher.
    fireEvent.click(screen.getByRole("button", { name: "Collapse" }));
    await advance(0);
    cleanup();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    expect(launcher()).toBeTruthy();
  });

  it("a theme chosen in another window reaches the panel without a reload", async () => {
    vi.useFakeTimers();
    renderSignedIn(
      <ThemeProvider>
        <AskPellixPanelPage />
      </ThemeProvider>,
    );
    await advance(0);
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    localStorage.setItem("theme", "dark");
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: "theme", newValue: "dark" })));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: "theme", newValue: "light" })));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    localStorage.clear();
  });

  it("signals ready once, even when mounted again", async () => {
    vi.useFakeTimers();
    const first = renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    first.unmount();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    expect(shell.argsOf("ask_pellix_panel_react_ready")).toHaveLength(1);
  });

  it.each([
    [100, false],
    [200, true],
  ])("a transfer %i ms after the panel shows leaves it expanded on that chat (launcher seen in between: %s)", async (after, launcherBetween) => {
    vi.useFakeTimers();
    shell.on("get_pending_chat_transfer", () => null);
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    act(() => shell.emit("set-ask-pellix-panel-expanded", true));
    await advance(0);
    act(() => shell.emit("show-ask-pellix-panel"));
    await advance(after - 25);
    const seen = screen.queryByRole("button", { name: "Open Ask Pellix" }) !== null;
    await advance(25);
    act(() => shell.emit("main-to-panel-transfer-ready", JSON.stringify({ chatId: null, inputText: "half a question", attachments: [], selectedApp: null })));
    await advance(0);
    expect(seen).toBe(launcherBetween);
    expect(expandedCalls()).toEqual([true]);
    await advance(500);
    expect(screen.queryByRole("button", { name: "Open Ask Pellix" })).toBeNull();
    expect((screen.getByPlaceholderText("Ask Pellix anything about your meetings...") as HTMLTextAreaElement).value).toBe("half a question");
    expect(screen.getByTestId("panel-chat").className).not.toContain("hidden");
  });

  it("each showing without a transfer goes back to the launcher after 150 ms", async () => {
    vi.useFakeTimers();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    act(() => shell.emit("set-ask-pellix-panel-expanded", true));
    await advance(0);
    act(() => shell.emit("show-ask-pellix-panel"));
    await advance(149);
    expect(screen.queryByRole("button", { name: "Open Ask Pellix" })).toBeNull();
    // The page says the return is still due until the launcher is drawn.
    expect(document.querySelector("[data-ask-pellix-panel]")?.hasAttribute("data-reset-pending")).toBe(true);
    await advance(1);
    expect(launcher()).toBeTruthy();
    expect(launcher().hasAttribute("data-reset-pending")).toBe(false);
  });

  it("Open App with nothing typed stores an empty transfer, shows main and hides the panel", async () => {
    vi.useFakeTimers();
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    act(() => shell.emit("set-ask-pellix-panel-expanded", true));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Open App" }));
    await advance(0);
    expect(shell.argsOf("store_chat_transfer")).toEqual([
      { direction: "panel-to-main", payload: JSON.stringify({ chatId: null, inputText: "", attachments: [], selectedApp: null }) },
    ]);
    const names = shell.names();
    expect(names.indexOf("show_main_window")).toBeGreaterThan(names.indexOf("store_chat_transfer"));
    expect(names).toContain("hide_ask_pellix_panel");
  });

  it("close collapses and hides the panel; a failing close is logged", async () => {
    vi.useFakeTimers();
    shell.on("close_ask_pellix_panel", () => {
      throw "no window";
    });
    renderSignedIn(<AskPellixPanelPage />);
    await advance(0);
    act(() => shell.emit("set-ask-pellix-panel-expanded", true));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    await advance(0);
    expect(launcher()).toBeTruthy();
    expect(log.logged("[AskPellixPanel] Failed to close panel:")).toBe(true);
  });
});

describe("chat view", () => {
  function streamOf(chunks: string[], { fail = false } = {}): ReadableStream<Uint8Array> {
    const encoder = new TextEncoder();
    return new ReadableStream({
      start(controller) {
        for (const c of chunks) controller.enqueue(encoder.encode(c));
        if (fail) controller.error(new TypeError("network error"));
        else controller.close();
      },
    });
  }

  it("streams the answer with the user's token, leaving out fields without a value", async () => {
    const calls = stubFetch((url, init) => {
      if (url === `${kApi}/api/chats/stream/` && init.method === "POST") {
        return new Response(streamOf(['data: {"type":"TEXT_MESSAGE_CONTENT","delta":"Three "}\n\n', 'data: {"type":"TEXT_MESSAGE_CONTENT","delta":"meetings."}\n\n']), {
          headers: { "X-Agui-Run-Id": "run-1", "X-Agui-Chat-Id": "chat-new" },
        });
      }
      if (url.startsWith(`${kApi}/api/chats/chat-new/`)) return json({ id: "chat-new", title: "Q", messages: [{ role: "user", content: "How many?" }, { role: "assistant", content: "Three meetings." }] });
      return json({ results: [] });
    });
    const created: string[] = [];
    renderSignedIn(<ChatWindow chatId={null} onChatCreated={(id) => created.push(id)} />, { ask_pellix_streaming: true });
    fireEvent.change(screen.getByPlaceholderText("Ask Pellix anything about your meetings..."), { target: { value: "How many?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(created).toEqual(["chat-new"]));
    const sent = calls.find((c) => c.url.endsWith("/api/chats/stream/"))!;
    expect(new Headers(sent.init.headers).get("Authorization")).toBe("Token tok-1");
    expect(new Headers(sent.init.headers).get("Content-Type")).toBe("application/json");
    const body = JSON.parse(String(sent.init.body));
    expect(Object.keys(body).sort()).toEqual(["message", "thread_id"]);
    expect(body.message).toBe("How many?");
    expect(body.thread_id).toMatch(/[0-9a-f-]{36}/);
  });

  it("a lost stream that the chat does not hold removes the message, puts the text back and shows the toast", async () => {
    stubFetch((url) => {
      if (url.endsWith("/api/chats/stream/")) return new Response(streamOf([], { fail: true }), { headers: { "X-Agui-Run-Id": "run-2" } });
      if (url.startsWith(`${kApi}/api/chats/c1/`)) return json({ id: "c1", title: "Old", messages: [] });
      return json({ results: [] });
    });
    renderSignedIn(<ChatWindow chatId="c1" />, { ask_pellix_streaming: true });
    const box = screen.getByPlaceholderText("Ask Pellix anything about your meetings...") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "Lost words" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(screen.getByText(kSendFailedToast)).toBeTruthy());
    expect(box.value).toBe("Lost words");
    expect(screen.queryByText("Lost words", { selector: "p" })).toBeNull();
  });

  it("stop before a reply aborts, cancels the run with keepalive and puts the text back without a toast", async () => {
    let abortSeen = false;
    let reading = false;
    const calls = stubFetch((url, init) => {
      if (url.endsWith("/api/chats/stream/")) {
        // Pulled only when read (no read-ahead): the page reads once it has taken the run's id.
        const body = new ReadableStream<Uint8Array>(
          {
            start(controller) {
              init.signal?.addEventListener("abort", () => {
                abortSeen = true;
                controller.error(new DOMException("aborted", "AbortError"));
              });
            },
            pull() {
              reading = true;
            },
          },
          { highWaterMark: 0 },
        );
        return new Response(body, { headers: { "X-Agui-Run-Id": "run-3" } });
      }
      if (url.endsWith("/api/chats/stream/cancel")) return json({});
      return json({ id: "c1", messages: [] });
    });
    renderSignedIn(<ChatWindow chatId="c1" />, { ask_pellix_streaming: true });
    const box = screen.getByPlaceholderText("Ask Pellix anything about your meetings...") as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: "Never mind" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    const stop = await screen.findByRole("button", { name: "Stop" });
    await waitFor(() => expect(calls.some((c) => c.url.endsWith("/api/chats/stream/"))).toBe(true));
    await waitFor(() => expect(reading).toBe(true));
    fireEvent.click(stop);
    await waitFor(() => expect(box.value).toBe("Never mind"));
    expect(abortSeen).toBe(true);
    await waitFor(() => expect(calls.some((c) => c.url.endsWith("/api/chats/stream/cancel"))).toBe(true));
    const cancel = calls.find((c) => c.url.endsWith("/api/chats/stream/cancel"))!;
    expect(cancel.init.keepalive).toBe(true);
    expect(JSON.parse(String(cancel.init.body))).toEqual({ run_id: "run-3" });
    expect(screen.queryByText(kSendFailedToast)).toBeNull();
  });

  it("the plain send posts to the chats and a 409 keeps the shown message", async () => {
    const calls = stubFetch((url, init) => {
      if (url === `${kApi}/api/chats/` && init.method === "POST") return json({ detail: "busy" }, 409);
      return json({ id: "c1", messages: [] });
    });
    renderSignedIn(<ChatWindow chatId="c1" />);
    const box = screen.getByPlaceholderText("Ask Pellix anything about your meetings...");
    fireEvent.change(box, { target: { value: "Still there?" } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(calls.some((c) => c.init.method === "POST")).toBe(true));
    const body = JSON.parse(String(calls.find((c) => c.init.method === "POST")!.init.body));
    expect(body).toMatchObject({ message: "Still there?", chat_id: "c1", attachment_ids: [] });
    // Send takes new text again only once the refused send has ended.
    fireEvent.change(box, { target: { value: "Next" } });
    await waitFor(() => expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(false));
    expect(screen.getByText("Still there?", { selector: "p" })).toBeTruthy();
  });

  it("a screenshot from the program lands in the input as an uploaded attachment carried by the transfer", async () => {
    const path = "/home/u/.local/share/com.pellix.io/screenshots/area-1.png";
    shell.on("get_pending_screenshot", () => path);
    shell.on("plugin:fs|read_file", () => [1, 2, 3]);
    const attachment = (n: number) => ({ id: `att-${n}`, file_url: `/f/att-${n}`, original_filename: `area-${n}.png`, file_type: "image/png" });
    const calls = stubFetch((url, init) => {
      if (!url.endsWith("/api/chats/attachments/")) return json({ results: [] });
      const file = (init.body as FormData).get("file") as File;
      return json(attachment(file.name === "area-2.png" ? 2 : 1), 201);
    });
    const uploads = () => calls.filter((c) => c.url.endsWith("/api/chats/attachments/")).map((c) => ((c.init.body as FormData).get("file") as File).name);
    const ref = createRef<ChatWindowHandle>();
    renderSignedIn(<ChatWindow ref={ref} chatId={null} />);
    await waitFor(() => expect(ref.current?.getTransferState().attachments).toHaveLength(1));
    const upload = calls.find((c) => c.url.endsWith("/api/chats/attachments/"))!;
    expect((upload.init.body as FormData).get("file")).toBeInstanceOf(File);
    // The same path again is ignored; the next screenshot after it is the proof that its turn
    // has passed.
    act(() => shell.emit("screenshot-ready", path));
    act(() => shell.emit("screenshot-ready", path.replace("area-1", "area-2")));
    await waitFor(() => expect(ref.current?.getTransferState().attachments).toHaveLength(2));
    expect(uploads()).toEqual(["area-1.png", "area-2.png"]);
    expect(ref.current?.getTransferState()).toEqual({
      chatId: null,
      inputText: "",
      attachments: [attachment(1), attachment(2)],
      selectedApp: null,
    });
  });

  it("without accessibility access the chip becomes the permission prompt", async () => {
    shell.on("check_accessibility_permission", () => false);
    shell.on("open_accessibility_settings", () => null);
    stubFetch(() => json({ results: [] }));
    renderSignedIn(<ChatWindow chatId={null} autoDetectAppContext />);
    await screen.findByText("Grant Accessibility access so Pellix can read app context.");
    fireEvent.click(screen.getByRole("button", { name: "Open settings" }));
    await waitFor(() => expect(shell.names()).toContain("open_accessibility_settings"));
    expect(shell.names()).not.toContain("get_focused_app");
  });
});
