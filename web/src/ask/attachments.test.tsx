// Files attached to an Ask question: the kinds the chat takes, the native chooser with its
// page-input fallback, and what the input shows for each chosen file until it is sent.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { chatAttachmentTypeOf, filterChatFiles, kChatAttachmentTypes, pickChatAttachments } from "./chatAttachments";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { quietConsole } from "../test/render";
import { ChatWindow } from "./ChatWindow";
import { answerShellBasics, json, kApi, renderSignedIn, stubFetch } from "./testing";

let shell: FakeShell | null;
let log: ReturnType<typeof quietConsole>;

beforeEach(() => {
  log = quietConsole();
  shell = installFakeShell({ label: "main" });
  answerShellBasics(shell);
  shell.on("get_pending_screenshot", () => null);
  shell.on("check_accessibility_permission", () => true);
  shell.on("get_focused_app", () => null);
});

afterEach(() => {
  cleanup();
  shell?.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("the kinds the chat takes", () => {
  it.each([
    ["notes.PDF", "application/pdf"],
    ["shot.png", "image/png"],
    ["photo.jpeg", "image/jpeg"],
    ["log.jsonl", "application/x-ndjson"],
    ["deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"],
    ["page.htm", "text/html"],
    ["run.exe", null],
    ["report.pdf.exe", null],
    ["archive.tar.gz", null],
    ["README", null],
    [".pdf", "application/pdf"],
  ])("%s is %s", (name, type) => {
    expect(chatAttachmentTypeOf(name)).toBe(type);
  });

  it("offers exactly the seventeen extensions", () => {
    expect(Object.keys(kChatAttachmentTypes).sort()).toEqual(
      ["csv", "doc", "docx", "gif", "htm", "html", "jpeg", "jpg", "json", "jsonl", "md", "pdf", "png", "pptx", "txt", "webp", "xlsx"].sort(),
    );
  });

  it("the page's own input skips other kinds too and types each file by its extension", () => {
    const { files, skipped } = filterChatFiles([new File(["a"], "table.CSV", { type: "" }), new File(["b"], "tool.sh", { type: "text/x-sh" })]);
    expect(files.map((f) => [f.name, f.type])).toEqual([["table.CSV", "text/csv"]]);
    expect(skipped).toEqual(["tool.sh"]);
    expect(log.logged("Skipping file with unsupported extension:")).toBe(true);
  });
});

describe("the native chooser", () => {
  it("asks for several files of the supported kinds, reads each, skips other kinds with a warning and drops unreadable files", async () => {
    shell!.on("plugin:dialog|open", () => ["/home/u/Docs/Q3 report.pdf", "C:\\Users\\u\\shot.PNG", "/home/u/run.exe", "/home/u/gone.txt"]);
    shell!.on("plugin:fs|read_file", (args) => {
      if ((args as { path: string }).path.endsWith("gone.txt")) throw "No such file";
      return [37, 80, 68, 70];
    });
    const chosen = await pickChatAttachments();
    expect(shell!.argsOf("plugin:dialog|open")[0]).toEqual({
      options: { multiple: true, filters: [{ name: "Supported Files", extensions: Object.keys(kChatAttachmentTypes) }] },
    });
    expect(chosen?.files.map((f) => [f.name, f.type, Array.from(f.bytes)])).toEqual([
      ["Q3 report.pdf", "application/pdf", [37, 80, 68, 70]],
      ["shot.PNG", "image/png", [37, 80, 68, 70]],
    ]);
    expect(chosen?.skipped).toEqual(["run.exe"]);
    expect(log.warn.mock.calls).toContainEqual(["Skipping file with unsupported extension:", "run.exe"]);
  });

  it("a cancelled dialog brings nothing; a failed one answers null after logging", async () => {
    shell!.on("plugin:dialog|open", () => null);
    expect(await pickChatAttachments()).toEqual({ files: [], skipped: [] });
    shell!.on("plugin:dialog|open", () => {
      throw "no portal";
    });
    expect(await pickChatAttachments()).toBeNull();
    expect(log.error.mock.calls.some((args) => String(args[1]).includes("no portal"))).toBe(true);
  });
});

describe("attachments in the chat input", () => {
  const sentBodies: Record<string, unknown>[] = [];
  function backEnd({ refuse = [] as string[] } = {}) {
    sentBodies.length = 0;
    let next = 1;
    return stubFetch((url, init) => {
      if (url === `${kApi}/api/chats/attachments/`) {
        const file = (init.body as FormData).get("file") as File;
        if (refuse.includes(file.name)) return json({ detail: "Files of this kind cannot be attached." }, 415);
        return json({ id: `att-${next++}`, name: file.name, content_type: file.type }, 201);
      }
      if (url === `${kApi}/api/chats/` && init.method === "POST") {
        sentBodies.push(JSON.parse(String(init.body)));
        return json({ chat_id: "chat-1", status: "completed" }, 201);
      }
      return json({ id: "chat-1", messages: [] });
    });
  }
  const uploads = (calls: ReturnType<typeof backEnd>) =>
    calls.filter((c) => c.url.endsWith("/api/chats/attachments/")).map((c) => {
      const file = (c.init.body as FormData).get("file") as File;
      return [file.name, file.type];
    });
  const attachButton = () => screen.getByRole("button", { name: "Attach files" });
  const chips = () => Array.from(screen.queryByRole("list", { name: "Attachments" })?.querySelectorAll("li") ?? []).map((li) => li.textContent);

  async function send(text: string) {
    fireEvent.change(screen.getByPlaceholderText("Ask Pellix anything about your meetings..."), { target: { value: text } });
    fireEvent.click(screen.getByRole("button", { name: "Send" }));
    await waitFor(() => expect(sentBodies).toHaveLength(1));
  }

  it("shows each chosen file with its name until removed, and sends the ones left", async () => {
    shell!.on("plugin:dialog|open", () => ["/d/agenda.pdf", "/d/board.png", "/d/run.exe"]);
    shell!.on("plugin:fs|read_file", () => [1, 2, 3]);
    const calls = backEnd();
    renderSignedIn(<ChatWindow chatId={null} />);
    fireEvent.click(attachButton());
    await waitFor(() => expect(uploads(calls)).toEqual([["agenda.pdf", "application/pdf"], ["board.png", "image/png"]]));
    await waitFor(() => expect(chips()).toEqual(["agenda.pdf", "board.png"]));
    expect(screen.getByRole("alert").textContent).toContain("Not attached: run.exe.");

    fireEvent.click(screen.getByRole("button", { name: "Remove agenda.pdf" }));
    expect(chips()).toEqual(["board.png"]);
    await send("What is on this board?");
    expect(sentBodies[0].attachment_ids).toEqual(["att-2"]);
    expect(chips()).toEqual([]);
  });

  it("a file the service refuses says why, and is not sent", async () => {
    shell!.on("plugin:dialog|open", () => ["/d/notes.md", "/d/huge.pdf"]);
    shell!.on("plugin:fs|read_file", () => [1]);
    backEnd({ refuse: ["huge.pdf"] });
    renderSignedIn(<ChatWindow chatId={null} />);
    fireEvent.click(attachButton());
    await waitFor(() => expect(screen.getByRole("alert").textContent).toBe("huge.pdf could not be attached: Files of this kind cannot be attached."));
    await send("Summarise");
    expect(sentBodies[0].attachment_ids).toEqual(["att-1"]);
  });

  it("a question waits until its files are uploaded", async () => {
    shell!.on("plugin:dialog|open", () => ["/d/slow.pdf"]);
    shell!.on("plugin:fs|read_file", () => [1]);
    let finish: (r: Response) => void = () => undefined;
    stubFetch((url) => (url.endsWith("/api/chats/attachments/") ? new Promise<Response>((r) => (finish = r)) : json({ id: "chat-1", messages: [] })));
    renderSignedIn(<ChatWindow chatId={null} />);
    fireEvent.click(attachButton());
    await waitFor(() => expect(chips()).toEqual(["slow.pdf"]));
    fireEvent.change(screen.getByPlaceholderText("Ask Pellix anything about your meetings..."), { target: { value: "And this?" } });
    expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish(json({ id: "att-9", name: "slow.pdf" }, 201)));
    await waitFor(() => expect((screen.getByRole("button", { name: "Send" }) as HTMLButtonElement).disabled).toBe(false));
  });

  it("when the dialog cannot open, the page's own file input opens instead and its files are filtered the same way", async () => {
    shell!.on("plugin:dialog|open", () => {
      throw "dialog unavailable";
    });
    const click = vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(() => undefined);
    const calls = backEnd();
    renderSignedIn(<ChatWindow chatId={null} />);
    fireEvent.click(attachButton());
    await waitFor(() => expect(click).toHaveBeenCalledTimes(1));
    const input = screen.getByTestId("chat-file-input") as HTMLInputElement;
    expect(input.multiple).toBe(true);
    expect(input.accept.split(",")).toContain(".jsonl");
    act(() => {
      fireEvent.change(input, { target: { files: [new File(["x"], "data.jsonl"), new File(["y"], "tool.sh")] } });
    });
    await waitFor(() => expect(uploads(calls)).toEqual([["data.jsonl", "application/x-ndjson"]]));
    expect(screen.getByRole("alert").textContent).toContain("Not attached: tool.sh.");
  });

  it("in a browser the button opens the page's file input and asks the program nothing", async () => {
    shell!.uninstall();
    shell = null;
    const click = vi.spyOn(HTMLInputElement.prototype, "click").mockImplementation(() => undefined);
    backEnd();
    renderSignedIn(<ChatWindow chatId={null} />);
    fireEvent.click(attachButton());
    expect(click).toHaveBeenCalledTimes(1);
  });
});
