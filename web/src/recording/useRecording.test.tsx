import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiClientConfig } from "../auth/apiClient";
import { CatalogueProvider } from "../i18n/LocaleProvider";
import da from "../i18n/messages/da";
import en from "../i18n/messages/en";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { finalizingFlag } from "./flags";
import { isFinishedStatus, RecordingProvider, useRecording, type RecordingApi } from "./useRecording";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;
let api: RecordingApi;

function Probe() {
  api = useRecording();
  return <p data-testid="flags">{`${api.isRecording}/${api.isPaused}`}</p>;
}

// A native side with one recording slot.
function nativeRecorder() {
  const state = {
    recording: false,
    paused: false,
    id: null as string | null,
    next: 1,
    refused: 0,
    memoryChunks: 0,
    waiting: 0,
    stall: null as string | null,
    lost: 0,
    diskFailed: false,
  };
  shell.on("is_recording", () => state.recording);
  shell.on("is_paused", () => state.paused);
  shell.on("get_recording_state", () => ({
    is_recording: state.recording,
    is_paused: state.paused,
    transcription_id: state.id,
    is_finalizing: false,
    is_discarding: false,
    finalization_failed: false,
    discard_failed: false,
    failed_chunks_count: 0,
    refused_seconds: state.refused,
    memory_only_chunks: state.memoryChunks,
    memory_only_seconds: state.memoryChunks * 30,
    waiting_seconds: state.waiting,
    delivery_stall: state.stall,
    lost_seconds: state.lost,
    disk_write_failed: state.diskFailed,
    active_mic_name: null,
  }));
  shell.on("start_recording", () => {
    if (state.recording) throw "Recording error: Recording already in progress";
    state.recording = true;
    state.id = `m-${state.next++}`;
    return null;
  });
  shell.on("stop_recording", () => {
    state.recording = false;
    return null;
  });
  shell.on("discard_recording", () => {
    state.recording = false;
    state.id = null;
    return null;
  });
  for (const cmd of ["update_overlay_visibility", "set_overlay_to_default_position", "reset_recording_state", "pause_recording", "resume_recording"]) {
    shell.on(cmd, () => null);
  }
  return state;
}

const count = (cmd: string) => shell.names().filter((n) => n === cmd).length;

beforeEach(() => {
  vi.useFakeTimers();
  log = quietConsole();
  shell = installFakeShell();
  finalizingFlag.set(false);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("synchronisation", () => {
  it("follows the native state every 2 s and spaces bursts by 100 ms", async () => {
    const state = nativeRecorder();
    renderWithProviders(<Probe />);
    await advance(0);
    expect(count("is_recording")).toBe(1);
    expect(count("is_paused")).toBe(1);

    // Two synchronisations 50 ms apart make one pair of calls.
    await advance(150);
    const before = count("is_recording");
    await act(async () => {
      void api.checkRecordingState();
      await vi.advanceTimersByTimeAsync(50);
      void api.checkRecordingState();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(count("is_recording")).toBe(before + 1);

    // A recording started elsewhere shows within one period, with an overlay refresh.
    state.recording = true;
    state.id = "tray";
    const overlay = count("update_overlay_visibility");
    await advance(2000);
    expect(screen.getByTestId("flags").textContent).toBe("true/false");
    expect(count("update_overlay_visibility")).toBe(overlay + 1);
    expect(log.logged("Recording state changed, synchronizing...")).toBe(true);

    // No recording clears the finalizing flag.
    finalizingFlag.set(true);
    state.recording = false;
    await advance(2000);
    expect(finalizingFlag.get()).toBe(false);
  });

  it("asks the flags and the whole state of a check in one message to the native side", async () => {
    const state = nativeRecorder();
    renderWithProviders(<Probe />);
    await advance(0);
    state.paused = true;
    await advance(2000);
    expect(shell.batches).toEqual([
      ["is_recording", "is_paused", "get_recording_state"],
      ["is_recording", "is_paused", "get_recording_state"],
    ]);
    expect(screen.getByTestId("flags").textContent).toBe("false/true");
  });

  it("a failed check changes nothing", async () => {
    shell.on("is_recording", () => {
      throw "boom";
    });
    shell.on("is_paused", () => false);
    renderWithProviders(<Probe />);
    await advance(0);
    expect(screen.getByTestId("flags").textContent).toBe("false/false");
    expect(log.logged("Failed to check recording state:")).toBe(true);
  });
});

describe("start and its roll-back", () => {
  it("a start sets the flags and places the overlay", async () => {
    nativeRecorder();
    renderWithProviders(<Probe />);
    await advance(0);
    await act(() => api.startRecording());
    expect(screen.getByTestId("flags").textContent).toBe("true/false");
    const names = shell.names();
    expect(names.indexOf("set_overlay_to_default_position")).toBeGreaterThan(names.indexOf("start_recording"));
  });

  it("an overlay failure after a good start keeps the recording running", async () => {
    const state = nativeRecorder();
    shell.on("set_overlay_to_default_position", () => {
      throw "Window management error: no overlay";
    });
    renderWithProviders(<Probe />);
    await advance(0);
    await act(() => api.startRecording());
    expect(count("discard_recording")).toBe(0);
    expect(state.recording).toBe(true);
    expect(screen.getByTestId("flags").textContent).toBe("true/false");
  });

  it.each([
    ["no recording left behind", false, null, false],
    ["a recording this start opened", false, "m-9", true],
  ])("a failed start_recording with %s", async (_name, runningBefore, idAfter, discards) => {
    const state = nativeRecorder();
    state.recording = runningBefore;
    shell.on("start_recording", () => {
      if (idAfter) {
        state.recording = true;
        state.id = idAfter;
      }
      throw "Transcription error: refused";
    });
    renderWithProviders(<Probe />);
    await advance(0);
    await expect(act(() => api.startRecording())).rejects.toBe("Transcription error: refused");
    expect(count("discard_recording")).toBe(discards ? 1 : 0);
    expect(screen.getByTestId("flags").textContent).toBe("false/false");
  });

  it("never discards a recording that ran before the start", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-other";
    renderWithProviders(<Probe />);
    await advance(0);
    await expect(act(() => api.startRecording())).rejects.toContain("already in progress");
    expect(count("discard_recording")).toBe(0);
    expect(state.recording).toBe(true);
  });

  it("outside the desktop app shows the warning toast", async () => {
    shell.uninstall();
    renderWithProviders(<Probe />);
    await act(() => api.startRecording());
    expect(screen.getByText("Recording Error")).toBeTruthy();
    expect(screen.getByText(/only available in the desktop app/)).toBeTruthy();
  });
});

describe("capture-failure-resolved", () => {
  it.each([
    // cleanup, payload id, is_recording calls it causes, resets
    ["retry_available", "m-1", 1, false],
    ["ok", "m-1", 3, true],
    ["ok", "", 2, false],
    ["ok", null, 2, false],
    ["ok", "m-other", 2, false],
  ])("cleanup %s, id %s", async (cleanupValue, id, isRecordingCalls, resets) => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    renderWithProviders(<Probe />);
    await advance(0);
    await advance(200);
    const asked = count("is_recording");
    shell.emit("capture-failure-resolved", { stage: "mid", action: "teardown", cleanup: cleanupValue, transcription_id: id });
    await advance(0);
    // One synchronisation always; one more is_recording when the state is verified, and a
    // synchronisation after a reset.
    expect(count("is_recording") - asked).toBe(isRecordingCalls);
    expect(count("reset_recording_state")).toBe(resets ? 1 : 0);
  });
});

describe("remote-finalize watch", () => {
  function serveStatus(status: unknown) {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify(status), { status: 200, headers: { "Content-Type": "application/json" } }));
    vi.stubGlobal("fetch", fetchMock);
    vi.spyOn(apiClientConfig, "configureApiClient").mockResolvedValue(undefined as never);
    return fetchMock;
  }

  it.each([
    ["processing", { audio_file_transcription_status: "processing" }, true],
    ["pending", { audio_file_transcription_status: "pending" }, false],
    ["no status at all", {}, false],
    ["another meeting's status", { id: "m-other", audio_file_transcription_status: "completed" }, false],
  ])("%s", async (_name, status, stops) => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    serveStatus(status);
    renderWithProviders(<Probe />);
    await advance(0);
    expect(screen.getByTestId("flags").textContent).toBe("true/false");
    await advance(5000);
    expect(count("stop_recording")).toBe(stops ? 1 : 0);
    expect(screen.queryByText("Finalized Successfully") !== null).toBe(stops);
  });

  it("several controls of one page stop once and show one toast", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    let stops = 0;
    shell.on("stop_recording", async () => {
      stops += 1;
      await new Promise((resolve) => setTimeout(resolve, 300));
      if (!state.recording) throw "Recording error: No recording in progress";
      state.recording = false;
      return null;
    });
    serveStatus({ audio_file_transcription_status: "processing" });
    renderWithProviders(
      <>
        <Probe />
        <Probe />
        <Probe />
      </>,
    );
    await advance(0);
    await advance(5000);
    await advance(400);
    expect(stops).toBe(1);
    expect(screen.getAllByText("Finalized Successfully")).toHaveLength(1);
  });

  it("finished statuses", () => {
    expect(isFinishedStatus({ audio_file_transcription_status: "completed" })).toBe(true);
    expect(isFinishedStatus({ audio_file_transcription_status: "pending" })).toBe(false);
    expect(isFinishedStatus({ audio_file_transcription_status: null })).toBe(false);
    expect(isFinishedStatus(null)).toBe(false);
  });
});

describe("discard", () => {
  it("leaves the page of the discarded meeting only", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    const back = vi.spyOn(window.history, "back").mockImplementation(() => undefined);
    window.history.pushState({}, "", "/meetings/detail/?id=m-1");
    renderWithProviders(<Probe />);
    await advance(0);
    await act(() => api.discardRecording());
    expect(back).toHaveBeenCalledTimes(1);

    state.recording = true;
    state.id = "m-2";
    window.history.pushState({}, "", "/meetings/detail/?id=m-1");
    await act(() => api.discardRecording());
    expect(back).toHaveBeenCalledTimes(1);
    window.history.pushState({}, "", "/");
  });
});

describe("one recording store for the window", () => {
  // Four components showing the recording, as the main window's home page has.
  const page = () =>
    renderWithProviders(
      <RecordingProvider>
        <Probe />
        <Probe />
        <Probe />
        <Probe />
      </RecordingProvider>,
    );

  it("listens once, synchronises once per period, and one refusal gives one warning that stays until dismissed", async () => {
    nativeRecorder();
    page();
    await advance(0);
    expect(shell.listenerCount("recording-audio-refused")).toBe(1);
    expect(shell.listenerCount("recording-finalized")).toBe(1);
    const asked = count("is_recording");
    await advance(2000);
    expect(count("is_recording")).toBe(asked + 1);

    act(() => shell.emit("recording-audio-refused", { transcription_id: "m-1", refused_seconds: 30.04, refused_chunks: 1 }));
    await advance(0);
    expect(screen.getAllByText(/refused 30\.0 s/)).toHaveLength(1);
    await advance(120_000);
    expect(screen.getAllByText(/refused 30\.0 s/)).toHaveLength(1);

    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByText(/refused 30\.0 s/)).toBeNull();
  });

  it("after a stop, says how many seconds the service refused", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    page();
    await advance(0);
    state.refused = 12.5;
    await act(() => api.stopRecording());
    expect(screen.getAllByText(/refused 12\.5 s/)).toHaveLength(1);
  });

  it("warns once while chunks are held in memory only", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    state.memoryChunks = 2;
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 200, headers: { "Content-Type": "application/json" } })));
    vi.spyOn(apiClientConfig, "configureApiClient").mockResolvedValue(undefined as never);
    page();
    await advance(0);
    await advance(5000);
    expect(screen.getAllByText(/held in memory only/)).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await advance(20_000);
    // Still the same outage: no second warning.
    expect(screen.queryByText(/held in memory only/)).toBeNull();
  });
});

describe("what delivery meets, told while recording", () => {
  const page = () =>
    renderWithProviders(
      <RecordingProvider>
        <Probe />
        <Probe />
      </RecordingProvider>,
    );

  it("one lasting stall warning follows its cause and seconds, and goes when delivery resumes", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    page();
    await advance(0);
    expect(screen.queryByText(/wait on this computer/)).toBeNull();
    state.stall = "offline";
    state.waiting = 30;
    await advance(2000);
    expect(screen.getAllByText(/30\.0 s of this meeting wait on this computer: Pellix cannot reach the service/)).toHaveLength(1);
    // The cause changes: the one warning says the new one, with the seconds that wait now.
    state.stall = "sign_in";
    state.waiting = 60;
    await advance(2000);
    expect(screen.queryByText(/cannot reach the service/)).toBeNull();
    expect(screen.getAllByText(/60\.0 s .* no longer accepts your sign-in/)).toHaveLength(1);
    state.stall = "refused";
    await advance(2000);
    expect(screen.getAllByText(/refuses a part of the recording/)).toHaveLength(1);
    state.stall = null;
    state.waiting = 0;
    await advance(2000);
    expect(screen.queryByText(/wait on this computer/)).toBeNull();
  });

  it("lost audio and a failed write are told at once, each once while it lasts", async () => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    page();
    await advance(0);
    state.lost = 14.4;
    state.diskFailed = true;
    await advance(2000);
    expect(screen.getAllByText(/14\.4 s of this meeting's audio could not be read back/)).toHaveLength(1);
    expect(screen.getAllByText(/The disk may be full/)).toHaveLength(1);
    for (const button of screen.getAllByRole("button", { name: "Dismiss" })) fireEvent.click(button);
    await advance(4000);
    expect(screen.queryByText(/could not be read back/)).toBeNull();
    expect(screen.queryByText(/The disk may be full/)).toBeNull();
    // More is lost: told again with the new total.
    state.lost = 44.4;
    await advance(2000);
    expect(screen.getAllByText(/44\.4 s of this meeting's audio/)).toHaveLength(1);
  });

  it.each(["notification", "overlay", "ask-pellix-panel"])("the %s window shows none of the lasting warnings: they would cover it", async (label) => {
    shell.uninstall();
    shell = installFakeShell({ label });
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    page();
    await advance(0);
    Object.assign(state, { stall: "offline", waiting: 30, lost: 14.4, diskFailed: true, memoryChunks: 2 });
    act(() => shell.emit("recording-audio-refused", { transcription_id: "m-1", refused_seconds: 30, refused_chunks: 1 }));
    await advance(2000);
    expect(screen.queryByText(/wait on this computer|could not be read back|The disk may be full|refused 30\.0 s|held in memory only/)).toBeNull();
    expect(screen.queryByRole("button", { name: "Dismiss" })).toBeNull();
    // The store itself still follows the state there.
    expect(screen.getAllByTestId("flags")[0].textContent).toBe("true/false");
  });
});

describe("the seconds in the warnings", () => {
  it.each([
    { locale: "en" as const, messages: en, refused: 60, memory: 90, shown: [/refused 60\.0 s/, /full: 90\.0 s/] },
    { locale: "da" as const, messages: da, refused: 60, memory: 90, shown: [/afviste 60,0 s/, /fuld: 90,0 s/] },
    { locale: "en" as const, messages: en, refused: 1234.56, memory: 30, shown: [/refused 1234\.6 s/, /full: 30\.0 s/] },
    { locale: "da" as const, messages: da, refused: 1234.56, memory: 30, shown: [/afviste 1234,6 s/, /fuld: 30,0 s/] },
  ])("are written as $locale writes numbers ($refused s)", async ({ locale, messages, refused, memory, shown }) => {
    const state = nativeRecorder();
    state.recording = true;
    state.id = "m-1";
    state.memoryChunks = memory / 30;
    vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 200, headers: { "Content-Type": "application/json" } })));
    vi.spyOn(apiClientConfig, "configureApiClient").mockResolvedValue(undefined as never);
    renderWithProviders(
      <CatalogueProvider locale={locale} messages={messages}>
        <RecordingProvider>
          <Probe />
        </RecordingProvider>
      </CatalogueProvider>,
    );
    await advance(0);
    act(() => shell.emit("recording-audio-refused", { transcription_id: "m-1", refused_seconds: refused, refused_chunks: 2 }));
    await advance(5000);
    for (const text of shown) expect(screen.getAllByText(text)).toHaveLength(1);
  });
});
