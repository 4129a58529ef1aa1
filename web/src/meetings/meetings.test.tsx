// The meeting pages: the meeting's states and actions, delete as a discard when this computer
// records the meeting, the share link, the transcript download and the audio upload (sent to a
// loopback server, so that the multipart body and the progress are the browser's own).
import { act, cleanup, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { audioTypeOf } from "../app/fileDialogs";
import { apiClientConfig } from "../auth/apiClient";
import { answerShellBasics, json, kApi, renderSignedIn, stubFetch, type FetchCall } from "../ask/testing";
import { navigateClientSide } from "../lib/navigation";
import { discardingFlag, finalizingFlag } from "../recording/flags";
import { useRecording } from "../recording/useRecording";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { quietConsole } from "../test/render";
import { AudioUploadModal, kMaxUploadBytes } from "./AudioUploadModal";
import { MeetingPage, meetingShareLink } from "./MeetingPage";
import { MeetingsPage } from "./MeetingsPage";
import type { Meeting } from "./meetingsApi";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;
let calls: FetchCall[];

const meeting = (over: Partial<Meeting> = {}): Meeting => ({
  id: "m-1",
  title: "Weekly sync",
  created_at: "2026-12-17T10:00:00.000Z",
  duration_seconds: 2520,
  source: "desktop_recording",
  audio_file_transcription_status: "pending",
  is_owner: true,
  general_access: "restricted",
  teamspace_id: null,
  has_transcript: false,
  transcript: null,
  ...over,
});

// This computer's recording: of meeting `id`, or none; `failed`: its finalize failed, so nothing
// is captured and its audio waits here.
function recordingOf(id: string | null, { failed = false } = {}) {
  const capturing = id !== null && !failed;
  shell.on("get_recording_state", () => ({ is_recording: capturing, is_paused: false, transcription_id: id, finalization_failed: failed, active_mic_name: null }));
  shell.on("is_recording", () => capturing);
  shell.on("is_paused", () => false);
}

// The service answers the meeting `m` and `fallback` for anything else.
function serve(m: Meeting | (() => Meeting), fallback: (url: string, init: RequestInit) => Response | Promise<Response> = () => json({})) {
  calls = stubFetch((url, init) => {
    const method = init.method ?? "GET";
    if (method === "GET" && url === `${kApi}/api/meetings/m-1/`) return json(typeof m === "function" ? m() : m);
    if (method === "GET" && url === `${kApi}/api/meetings/`) return json({ results: [typeof m === "function" ? m() : m] });
    return fallback(url, init);
  });
}

const requests = (method: string, path: string) => calls.filter((c) => (c.init.method ?? "GET") === method && c.url === `${kApi}${path}`);

function openMeetingPage() {
  window.history.replaceState(null, "", "/meetings/detail?id=m-1");
  return renderSignedIn(<MeetingPage />);
}

beforeEach(() => {
  log = quietConsole();
  shell = installFakeShell({ label: "main" });
  answerShellBasics(shell);
  apiClientConfig.clearApiUrlCache();
  apiClientConfig.resetApiClientConfig();
  recordingOf(null);
  shell.on("update_overlay_visibility", () => null);
  shell.on("get_web_app_base_url", () => "https://app.pellix.io");
  finalizingFlag.set(false);
  discardingFlag.set(false);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  window.history.replaceState(null, "", "/");
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("the meeting page", () => {
  it.each([
    ["recording here", meeting(), "m-1", "Recording on this computer", "Pellix is recording this meeting on this computer", true],
    ["its failed finalize waiting here", meeting(), { id: "m-1", failed: true }, "Not yet delivered", "kept on this computer and not yet delivered", true],
    ["another meeting recorded here", meeting(), "m-2", "Waiting to be finalized", "This meeting has not been finalized yet", true],
    ["pending", meeting(), null, "Waiting to be finalized", "This meeting has not been finalized yet", true],
    ["an upload waiting", meeting({ source: "upload" }), null, "Waiting to be finalized", "This meeting has not been finalized yet", false],
    ["processing", meeting({ audio_file_transcription_status: "processing" }), null, "Processing", "The meeting is being processed", false],
    ["completed", meeting({ audio_file_transcription_status: "completed", transcript: "Alice: hello" }), null, "Ready", "Alice: hello", false],
    ["completed without a transcript", meeting({ audio_file_transcription_status: "completed" }), null, "Ready", "This meeting has no transcript.", false],
  ])("%s", async (_, m, recorded, badge, body, finalize) => {
    if (typeof recorded === "object" && recorded !== null) recordingOf(recorded.id, { failed: recorded.failed });
    else recordingOf(recorded);
    serve(m);
    openMeetingPage();
    expect(await screen.findByText("Weekly sync")).toBeTruthy();
    await waitFor(() => expect(screen.getByText(badge, { selector: "[data-status]" })).toBeTruthy());
    expect(screen.getByTestId("meeting-body").textContent).toContain(body);
    expect(!!screen.queryByRole("button", { name: /^Finalize/ })).toBe(finalize);
    expect((screen.getByRole("button", { name: "Download transcript" }) as HTMLButtonElement).disabled).toBe(m.transcript == null);
    expect(screen.getByText(/42:00/)).toBeTruthy();
  });

  it("finalizes through the service, shows Finalizing... until the status moves, then the new status", async () => {
    let status = "pending";
    let answerFinalize: () => void = () => undefined;
    serve(
      () => meeting({ audio_file_transcription_status: status }),
      (url, init) =>
        init.method === "PATCH" && url.endsWith("/process-audio/")
          ? new Promise<Response>((resolve) => {
              answerFinalize = () => {
                status = "processing";
                resolve(json({ status: "processing" }));
              };
            })
          : json({}),
    );
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Finalize" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Finalizing..." })).toHaveProperty("disabled", true));
    expect(requests("PATCH", "/api/meetings/m-1/process-audio/").map((c) => c.init.body)).toEqual(["{}"]);
    answerFinalize();
    // The answer marks the meeting stale: it is fetched again at once, with its new status.
    await waitFor(() => expect(screen.getByTestId("meeting-body").dataset.status).toBe("processing"));
    expect(shell.names()).not.toContain("stop_recording");
  });

  it("finalizes the recording here by stopping it, not through the service", async () => {
    recordingOf("m-1");
    shell.on("stop_recording", () => null);
    serve(meeting());
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Finalize" }));
    await waitFor(() => expect(shell.names()).toContain("update_overlay_visibility"));
    expect(shell.names()).toContain("stop_recording");
    expect(requests("PATCH", "/api/meetings/m-1/process-audio/")).toEqual([]);
  });

  it("a meeting whose failed finalize waits here is finalized again here, and a delete discards it here", async () => {
    recordingOf("m-1", { failed: true });
    shell.on("stop_recording", () => null);
    shell.on("discard_recording", () => null);
    serve(meeting(), (_url, init) => (init.method === "DELETE" ? new Response(null, { status: 204 }) : json({})));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Finalize again" }));
    await waitFor(() => expect(shell.names()).toContain("stop_recording"));
    expect(requests("PATCH", "/api/meetings/m-1/process-audio/")).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("not yet delivered: it is thrown away");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(shell.names()).toContain("discard_recording"));
    expect(requests("DELETE", "/api/meetings/m-1/")).toEqual([]);
  });

  it("a failed finalize shows the error toast and offers Finalize again", async () => {
    serve(meeting(), () => json({ detail: "boom" }, 500));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Finalize" }));
    expect(await screen.findByText("Failed to finalize meeting")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Finalize" })).toHaveProperty("disabled", false);
  });

  it("deletes on the service after the confirmation and goes to the list when it was opened directly", async () => {
    serve(meeting(), (_url, init) => (init.method === "DELETE" ? new Response(null, { status: 204 }) : json({})));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog");
    expect(requests("DELETE", "/api/meetings/m-1/")).toEqual([]);
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(window.location.pathname).toBe("/meetings"));
    expect(requests("DELETE", "/api/meetings/m-1/")).toHaveLength(1);
    expect(shell.names()).not.toContain("discard_recording");
  });

  it("a meeting this computer records is discarded here instead, and the page is left back to where the user came from", async () => {
    recordingOf("m-1");
    let discardingWhileDiscard = false;
    shell.on("discard_recording", () => {
      discardingWhileDiscard = discardingFlag.get();
      return null;
    });
    serve(meeting());
    window.history.replaceState(null, "", "/meetings");
    navigateClientSide("/meetings/detail?id=m-1");
    renderSignedIn(<MeetingPage />);
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog");
    expect(dialog.textContent).toContain("the recording is stopped and thrown away");
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    await waitFor(() => expect(window.location.pathname).toBe("/meetings"));
    expect(discardingWhileDiscard).toBe(true);
    expect(discardingFlag.get()).toBe(false);
    expect(requests("DELETE", "/api/meetings/m-1/")).toEqual([]);
  });

  it("a failed delete stays on the page with an error toast", async () => {
    serve(meeting(), (_url, init) => (init.method === "DELETE" ? json({ detail: "no" }, 500) : json({})));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    fireEvent.click(within(await screen.findByRole("dialog")).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Failed to delete meeting")).toBeTruthy();
    expect(window.location.pathname).toBe("/meetings/detail");
  });

  it("says so when the meeting does not exist", async () => {
    calls = stubFetch(() => json({ detail: "Not found." }, 404));
    openMeetingPage();
    expect(await screen.findByText("This meeting does not exist or was deleted.")).toBeTruthy();
  });
});

describe("leaving the page of a discarded recording from the top bar", () => {
  it.each(["/meetings/detail?id=m-1", "/meetings/detail/?id=m-1"])("on %s goes back", async (address) => {
    recordingOf("m-1");
    shell.on("discard_recording", () => null);
    window.history.replaceState(null, "", "/meetings");
    navigateClientSide(address);
    let discard: () => Promise<void> = async () => undefined;
    function Probe() {
      discard = useRecording().discardRecording;
      return null;
    }
    renderSignedIn(<Probe />);
    await act(() => discard());
    await waitFor(() => expect(window.location.pathname).toBe("/meetings"));
  });
});

describe("the share link", () => {
  it.each([
    ["https://app.pellix.io", "https://app.pellix.io/shared?id=m-1"],
    ["https://app.staging.pellix.io", "https://app.staging.pellix.io/shared?id=m-1"],
    ["http://127.0.0.1:3118/", "http://127.0.0.1:3118/shared?id=m-1"],
  ])("under %s is %s", async (base, link) => {
    shell.on("get_web_app_base_url", () => base);
    expect(await meetingShareLink("m-1")).toBe(link);
  });

  it("falls back to production when the base URL cannot be read, and percent-encodes the id", async () => {
    shell.on("get_web_app_base_url", () => {
      throw new Error("no");
    });
    expect(await meetingShareLink("a b&c")).toBe("https://app.pellix.io/shared?id=a%20b%26c");
  });

  it("is shown in the share dialog, and a change of access goes to the service", async () => {
    serve(meeting(), (_url, init) => (init.method === "PATCH" ? json({ general_access: "organization" }) : json({})));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Share" }));
    const dialog = await screen.findByRole("dialog");
    await waitFor(() => expect((within(dialog).getByLabelText("Share link") as HTMLInputElement).value).toBe("https://app.pellix.io/shared?id=m-1"));
    const trigger = within(dialog).getByRole("button", { name: /Sharing/ });
    fireEvent.pointerDown(trigger, { button: 0, pointerType: "mouse" });
    fireEvent.click(await screen.findByRole("menuitem", { name: /Everyone in your workspace/ }));
    await waitFor(() => expect(requests("PATCH", "/api/meetings/m-1/share/")).toHaveLength(1));
    expect(JSON.parse(String(requests("PATCH", "/api/meetings/m-1/share/")[0].init.body))).toEqual({ general_access: "organization", teamspace_id: null });
  });

  it("the meeting's link opens in the browser", async () => {
    shell.on("open_browser", () => null);
    serve(meeting());
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Open in browser" }));
    await waitFor(() => expect(shell.argsOf("open_browser")).toEqual([{ url: "https://app.pellix.io/meetings/detail?id=m-1" }]));
  });
});

describe("the transcript download", () => {
  const completed = (title: string) => meeting({ title, audio_file_transcription_status: "completed", transcript: "Alice: hello" });

  it.each([
    ["Weekly sync", "Weekly sync.txt"],
    ["", "transcript.txt"],
    ["Q1/Q2 plan", "Q1-Q2 plan.txt"],
  ])("of %j is offered as %j and written as it is shown", async (title, file) => {
    const written: string[] = [];
    shell.on("plugin:dialog|save", () => "/home/u/Documents/out.txt");
    shell.on("plugin:fs|write_text_file", (body) => (written.push(new TextDecoder().decode(body as unknown as Uint8Array)), null));
    serve(completed(title));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Download transcript" }));
    await waitFor(() => expect(written).toEqual(["Alice: hello"]));
    expect(shell.argsOf("plugin:dialog|save")).toEqual([{ options: { defaultPath: file, filters: [{ name: "Text Files", extensions: ["txt"] }] } }]);
    expect(await screen.findByText("Transcript saved")).toBeTruthy();
  });

  it("a cancelled save dialog writes nothing and says nothing", async () => {
    shell.on("plugin:dialog|save", () => null);
    serve(completed("Weekly sync"));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Download transcript" }));
    await waitFor(() => expect(shell.names()).toContain("plugin:dialog|save"));
    await act(() => Promise.resolve());
    expect(shell.names()).not.toContain("plugin:fs|write_text_file");
    expect(screen.queryByText("Transcript saved")).toBeNull();
    expect(screen.queryByText("Failed to save transcript")).toBeNull();
  });

  it("a failed write is logged and shown", async () => {
    shell.on("plugin:dialog|save", () => "/root/out.txt");
    shell.on("plugin:fs|write_text_file", () => {
      throw new Error("forbidden path");
    });
    serve(completed("Weekly sync"));
    openMeetingPage();
    fireEvent.click(await screen.findByRole("button", { name: "Download transcript" }));
    expect(await screen.findByText("Failed to save transcript")).toBeTruthy();
    expect(log.logged("Failed to save transcript:")).toBe(true);
  });
});

describe("the meetings list", () => {
  it("shows the meetings newest first, the one recorded here marked", async () => {
    recordingOf("m-new");
    calls = stubFetch(() =>
      json({
        results: [
          meeting({ id: "m-old", title: "Old one", created_at: "2026-12-01T10:00:00Z", audio_file_transcription_status: "completed" }),
          meeting({ id: "m-new", title: "", created_at: "2026-12-17T10:00:00Z", duration_seconds: null }),
        ],
      }),
    );
    renderSignedIn(<MeetingsPage />);
    const list = await screen.findByTestId("meetings-list");
    const rows = within(list).getAllByRole("link");
    expect(rows.map((r) => r.dataset.meetingId)).toEqual(["m-new", "m-old"]);
    await waitFor(() => expect(rows[0].textContent).toContain("Recording on this computer"));
    expect(rows[0].textContent).toContain("Untitled meeting");
    expect(rows[0].textContent).toContain("Length unknown");
    expect(rows[1].textContent).toContain("Ready");
    fireEvent.click(rows[1]);
    expect(`${window.location.pathname}${window.location.search}`).toBe("/meetings/detail?id=m-old");
  });

  it("a row follows the window's recording state at its synchronisation: recording, then not yet delivered, then the service's status", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      recordingOf("m-1");
      serve(meeting());
      renderSignedIn(<MeetingsPage />);
      const badge = async () => (await screen.findByTestId("meetings-list")).querySelector("[data-status]")?.textContent;
      await waitFor(async () => expect(await badge()).toBe("Recording on this computer"));
      // A stop from the tray fails: the capture has ended and the audio waits here.
      recordingOf("m-1", { failed: true });
      await act(() => vi.advanceTimersByTimeAsync(2000));
      expect(await badge()).toBe("Not yet delivered");
      // Delivered by a finalize elsewhere: the service's status again.
      recordingOf(null);
      await act(() => vi.advanceTimersByTimeAsync(2000));
      expect(await badge()).toBe("Waiting to be finalized");
    } finally {
      vi.useRealTimers();
    }
  });

  it("an empty list says how to record", async () => {
    calls = stubFetch(() => json({ results: [] }));
    renderSignedIn(<MeetingsPage />);
    expect((await screen.findByTestId("meetings-empty")).textContent).toContain("Start taking notes");
  });
});

describe("the audio upload", () => {
  it.each([
    ["a.mp3", "audio/mpeg"],
    ["a.wav", "audio/wav"],
    ["a.m4a", "audio/m4a"],
    ["a.aac", "audio/aac"],
    ["a.ogg", "audio/ogg"],
    ["a.webm", "audio/webm"],
    ["a.flac", "audio/flac"],
    ["LOUD.WAV", "audio/wav"],
    ["a.opus", "audio/mpeg"],
    ["noext", "audio/mpeg"],
  ])("%s is sent as %s", (name, type) => {
    expect(audioTypeOf(name)).toBe(type);
  });

  // A loopback server standing in for the service: answers the upload with `status` and records
  // what came.
  let server: Server;
  let received: { headers: IncomingMessage["headers"]; body: Buffer }[];
  let answer: { status: number; body: unknown };

  beforeEach(async () => {
    received = [];
    answer = { status: 201, body: meeting({ id: "m-up", source: "upload", audio_file_transcription_status: "processing" }) };
    server = createServer((req, res) => {
      res.setHeader("Access-Control-Allow-Origin", "*");
      res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type");
      if (req.method === "OPTIONS") {
        res.writeHead(204).end();
        return;
      }
      const chunks: Buffer[] = [];
      req.on("data", (c: Buffer) => chunks.push(c));
      req.on("end", () => {
        received.push({ headers: req.headers, body: Buffer.concat(chunks) });
        res.writeHead(answer.status, { "Content-Type": "application/json" }).end(JSON.stringify(answer.body));
      });
    });
    await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
    const port = (server.address() as AddressInfo).port;
    shell.on("get_current_api_url", () => `http://127.0.0.1:${port}`);
    calls = stubFetch(() => json({ results: [] }));
  });

  afterEach(async () => {
    await new Promise((resolve) => server.close(resolve));
  });

  function chosen(path: string | null, bytes: number[] | Error) {
    shell.on("plugin:dialog|open", () => path);
    shell.on("plugin:fs|read_file", () => {
      if (bytes instanceof Error) throw bytes;
      return bytes;
    });
  }

  function openModal() {
    const onOpenChange = vi.fn();
    renderSignedIn(<AudioUploadModal open onOpenChange={onOpenChange} />);
    fireEvent.click(screen.getByRole("button", { name: "Choose file" }));
    return onOpenChange;
  }

  it("sends the chosen file as the multipart field audio_file, typed by its extension, and closes", async () => {
    chosen("/home/u/Music/Team call.m4a", [1, 2, 3, 4]);
    const onOpenChange = openModal();
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    expect(shell.argsOf("plugin:dialog|open")).toEqual([
      { options: { multiple: false, filters: [{ name: "Audio Files", extensions: ["mp3", "wav", "m4a", "aac", "ogg", "webm", "flac"] }] } },
    ]);
    expect(received).toHaveLength(1);
    const { headers, body } = received[0];
    expect(headers.authorization).toBe("Token tok-1");
    const text = body.toString("latin1");
    expect(text).toContain('Content-Disposition: form-data; name="audio_file"; filename="Team call.m4a"');
    expect(text).toContain("Content-Type: audio/m4a");
    expect(body.includes(Buffer.from([1, 2, 3, 4]))).toBe(true);
    expect(await screen.findByText("Uploaded: Team call.m4a")).toBeTruthy();
  });

  it("shows the upload's progress until the service has answered", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    server.prependListener("request", (req) => {
      if (req.method === "POST") req.pause(), void held.then(() => req.resume());
    });
    chosen("/tmp/long.wav", Array.from({ length: 256 * 1024 }, (_, i) => i & 0xff));
    const onOpenChange = openModal();
    const bar = await screen.findByRole("progressbar", { name: "Upload progress" });
    expect(screen.getByTestId("audio-upload").textContent).toContain("long.wav");
    expect(screen.getByRole("button", { name: "Close" })).toHaveProperty("disabled", true);
    expect(bar.getAttribute("aria-valuenow")).toMatch(/^\d+$/);
    expect(screen.getByTestId("audio-upload").textContent).toMatch(/Uploading\.\.\. \d+%/);
    expect(onOpenChange).not.toHaveBeenCalled();
    release();
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    expect(received[0].body.length).toBeGreaterThan(256 * 1024);
  });

  it("a refused upload says the status and the service's reason, and can be tried again", async () => {
    answer = { status: 415, body: { detail: 'Unsupported audio type "audio/mpeg".' } };
    chosen("/tmp/x.mp3", [1]);
    const onOpenChange = openModal();
    const alert = await screen.findByRole("alert");
    expect(alert.textContent).toContain("Upload failed: 415 Unsupported Media Type");
    expect(alert.textContent).toContain('Unsupported audio type "audio/mpeg".');
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Choose another file" })).toHaveProperty("disabled", false);
  });

  it.each([
    ["the dialog fails", () => shell.on("plugin:dialog|open", () => Promise.reject(new Error("no portal"))), "The file chooser could not be opened.", "File picker error:"],
    ["the file cannot be read", () => chosen("/tmp/gone.wav", new Error("cannot open")), "The file could not be read.", "File reading error:"],
    ["the file is empty", () => chosen("/tmp/empty.wav", []), "empty.wav is empty.", null],
  ])("when %s it says so and sends nothing", async (_, arrange, shown, logged) => {
    arrange();
    openModal();
    expect((await screen.findByRole("alert")).textContent).toContain(shown);
    if (logged) expect(log.logged(logged)).toBe(true);
    expect(received).toEqual([]);
  });

  it("a file over the limit is refused before it is sent", async () => {
    const big = { length: kMaxUploadBytes + 1 } as unknown as number[];
    shell.on("plugin:dialog|open", () => "/tmp/long.wav");
    shell.on("plugin:fs|read_file", () => new ArrayBuffer(big.length));
    openModal();
    expect((await screen.findByRole("alert")).textContent).toContain("long.wav is too large (201 MB). Files of up to 200 MB can be uploaded.");
    expect(received).toEqual([]);
  });

  it("a cancelled dialog leaves the modal as it was", async () => {
    chosen(null, []);
    openModal();
    await waitFor(() => expect(screen.getByTestId("audio-upload").dataset.phase).toBe("idle"));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(shell.names()).not.toContain("plugin:fs|read_file");
  });
});
