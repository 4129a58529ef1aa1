import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { finalizeFailedFlag, finalizingFlag } from "./flags";
import { MicSelector } from "./MicSelector";
import { RecordingNavbarControls } from "./RecordingNavbarControls";
import { kMeterStepMs, meterPercent, micDisplayName, resetMicSelection, useMicDevices, useMicLevel, type MicDevices } from "./useMicDevices";
import { useIsRecording } from "./useIsRecording";
import { ElapsedTime } from "./RecordingStatus";

let shell: FakeShell;

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  shell = installFakeShell();
  resetMicSelection();
  finalizeFailedFlag.set(false);
  finalizingFlag.set(false);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("level meter", () => {
  it.each([
    [0.05, false, 100],
    [0.0125, false, 50],
    [0.5, false, 100],
    [0, false, 0],
    [0.05, true, 0],
  ])("level %f paused %s fills %f%%", (level, paused, percent) => {
    expect(meterPercent(level, paused)).toBeCloseTo(percent, 6);
  });
});

describe("microphones", () => {
  let mics: MicDevices;
  function Probe({ recording }: { recording: boolean }) {
    mics = useMicDevices(recording);
    return null;
  }

  function devices(list: string[], active: string | null) {
    shell.on("get_mic_devices", () => list);
    shell.on("get_default_mic_name", () => "Built-in Audio");
    shell.on("get_recording_state", () => ({ is_recording: true, active_mic_name: active, transcription_id: "m-1" }));
    shell.on("switch_recording_devices", () => null);
  }

  it("drops the ' (input)' ending and selects the active microphone by that name", async () => {
    expect(micDisplayName("USB Mic (Input)")).toBe("USB Mic");
    expect(micDisplayName("USB Mic   (input)")).toBe("USB Mic");
    expect(micDisplayName("Headset")).toBe("Headset");
    devices(["Built-in Audio (input)", "USB Mic (input)"], "USB Mic");
    renderWithProviders(<Probe recording />);
    await advance(0);
    expect(mics.selectedMic).toBe("USB Mic (input)");
    expect(mics.displayName).toBe("USB Mic");
    expect(mics.defaultMicName).toBe("Built-in Audio");
  });

  it("switches with the entry as listed, or null for the system default", async () => {
    devices(["USB Mic (input)"], null);
    renderWithProviders(<Probe recording />);
    await advance(0);
    expect(mics.selectedMic).toBeNull();
    await act(() => mics.switchMic("USB Mic (input)"));
    await act(() => mics.switchMic(null));
    expect(shell.argsOf("switch_recording_devices")).toEqual([{ args: { mic_device: "USB Mic (input)" } }, { args: { mic_device: null } }]);
    expect(mics.selectedMic).toBeNull();
  });

  it("a failed switch keeps the selection", async () => {
    devices(["USB Mic (input)"], "USB Mic");
    shell.on("switch_recording_devices", () => {
      throw "Audio device error: gone";
    });
    renderWithProviders(<Probe recording />);
    await advance(0);
    await act(() => mics.switchMic(null));
    expect(mics.selectedMic).toBe("USB Mic (input)");
    expect(mics.isSwitching).toBe(false);
  });

  it("a choice closes the menu for good, and every picker of the page shows it", async () => {
    devices(["Built-in Audio (input)", "USB Mic (input)"], null);
    let finish: (value: null) => void = () => {};
    shell.on("switch_recording_devices", () => new Promise((resolve) => (finish = resolve)));
    renderWithProviders(
      <>
        <MicSelector isRecording iconOnly />
        <MicSelector isRecording />
      </>,
    );
    await advance(0);
    const [topBar] = screen.getAllByRole("button");
    fireEvent.keyDown(topBar, { key: "Enter" });
    await advance(0);
    fireEvent.click(screen.getByRole("menuitem", { name: "USB Mic" }));
    await advance(0);
    expect(topBar.getAttribute("aria-label")).toBe("Microphone: Switching...");
    await act(async () => finish(null));
    await advance(0);
    expect(screen.queryAllByRole("menuitem")).toHaveLength(0);
    expect(screen.getByText("USB Mic")).toBeTruthy();
    expect(topBar.getAttribute("aria-label")).toBe("Microphone: USB Mic");
  });

  it("an empty list disables the button while the meter still follows mic-level", async () => {
    devices([], null);
    renderWithProviders(<MicSelector isRecording />);
    await advance(0);
    const button = screen.getByRole("button");
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("System default")).toBeTruthy();
    shell.emit("mic-level", 0.0125);
    await advance(0);
    expect(screen.getByTestId("mic-meter").dataset.level).toBe("50.0");
  });

  it("the meter returns to 0 when the recording ends", async () => {
    let level = -1;
    function LevelProbe({ recording }: { recording: boolean }) {
      level = useMicLevel(recording);
      return null;
    }
    const view = renderWithProviders(<LevelProbe recording />);
    await advance(0);
    shell.emit("mic-level", 0.3);
    await advance(0);
    expect(level).toBe(0.3);
    view.rerender(<LevelProbe recording={false} />);
    await advance(0);
    expect(level).toBe(0);
    expect(shell.listenerCount("mic-level")).toBe(0);
  });

  it("asks the shell for one level per meter step, and shows a level that comes a little early", async () => {
    let level = -1;
    function LevelProbe() {
      level = useMicLevel(true);
      return null;
    }
    renderWithProviders(<LevelProbe />);
    await advance(0);
    expect(shell.argsOf("plugin:event|listen").filter((a) => a.event === "mic-level").map((a) => a.spacingMs)).toEqual([kMeterStepMs]);
    shell.emit("mic-level", 0.1);
    await advance(0);
    expect(level).toBe(0.1);
    // A delivery that took longer than the one after it: the shell kept the spacing, the page
    // sees the two closer together.
    await advance(kMeterStepMs - 20);
    shell.deliver("mic-level", 0.2);
    await advance(0);
    expect(level).toBe(0.2);
  });

  it("a level renders the meter alone, and nothing while its drawn step stays", async () => {
    devices(["USB Mic (input)"], null);
    let commits = 0;
    renderWithProviders(
      <Profiler id="picker" onRender={() => commits++}>
        <MicSelector isRecording />
      </Profiler>,
    );
    await advance(0);
    const meter = () => screen.getByTestId("mic-meter").dataset.level;
    shell.emit("mic-level", 0.0125); // 50 %
    await advance(kMeterStepMs);
    expect(meter()).toBe("50.0");
    const after = commits;
    shell.emit("mic-level", 0.0126); // still the 50 % step
    await advance(kMeterStepMs);
    expect(commits).toBe(after);
    shell.emit("mic-level", 0.05); // 100 %
    await advance(kMeterStepMs);
    expect(meter()).toBe("100.0");
    expect(commits).toBe(after + 1);
  });
});

describe("useIsRecording", () => {
  let value: boolean | undefined;
  function Probe() {
    value = useIsRecording();
    return null;
  }
  it("is unknown until the first answer and refreshes on the recording events", async () => {
    let recording = true;
    shell.on("is_recording", () => recording);
    renderWithProviders(<Probe />);
    expect(value).toBeUndefined();
    await advance(0);
    expect(value).toBe(true);
    recording = false;
    shell.emit("recording-finalized", { transcription_id: "m-1" });
    await advance(0);
    expect(value).toBe(false);
  });
  it("a failed check counts as not recording", async () => {
    shell.on("is_recording", () => {
      throw "boom";
    });
    renderWithProviders(<Probe />);
    await advance(0);
    expect(value).toBe(false);
  });
});

describe("top-bar controls", () => {
  it("start, then pause and finalize; every button is disabled while one action runs", async () => {
    const { RecordingNavbarControls } = await import("./RecordingNavbarControls");
    let recording = false;
    let paused = false;
    let releaseStart: (() => void) | undefined;
    shell.on("is_recording", () => recording);
    shell.on("is_paused", () => paused);
    shell.on("get_recording_state", () => ({ is_recording: recording, transcription_id: recording ? "m-1" : null, active_mic_name: null }));
    shell.on(
      "start_recording",
      () =>
        new Promise((resolve) => {
          releaseStart = () => {
            recording = true;
            resolve(null);
          };
        }),
    );
    shell.on("pause_recording", () => ((paused = true), null));
    shell.on("stop_recording", () => ((recording = false), null));
    for (const cmd of ["update_overlay_visibility", "set_overlay_to_default_position", "get_default_mic_name"]) shell.on(cmd, () => null);
    shell.on("get_mic_devices", () => []);
    renderWithProviders(<RecordingNavbarControls />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Start taking notes" }));
    await advance(0);
    const starting = screen.getByRole("button", { name: "Starting..." }) as HTMLButtonElement;
    expect(starting.disabled).toBe(true);
    releaseStart?.();
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Pause" }));
    await advance(0);
    expect(screen.getByRole("button", { name: "Resume" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Finalize" }));
    await advance(0);
    expect(shell.names()).toContain("stop_recording");
    expect(screen.getByRole("button", { name: "Start taking notes" })).toBeTruthy();
    // Started again at once: the new recording's controls are not held by the finalize before.
    fireEvent.click(screen.getByRole("button", { name: "Start taking notes" }));
    await advance(0);
    releaseStart?.();
    await advance(0);
    expect((screen.getByRole("button", { name: "Discard" }) as HTMLButtonElement).disabled).toBe(false);
    expect((screen.getByRole("button", { name: "Finalize" }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("home page's recording panel", () => {
  const cardStatus = () => within(screen.getByTestId("recording-card")).getByRole("status").textContent;

  // The native side as a failed stop leaves it: nothing captured, the audio waiting here.
  function nativeRecording(opts: { stop: () => void }) {
    const native = { recording: true, failed: false, finalizing: false, waiting: 0, stall: null as string | null };
    shell.on("is_recording", () => native.recording);
    shell.on("is_paused", () => false);
    shell.on("get_recording_state", () => ({
      is_recording: native.recording,
      is_paused: false,
      is_finalizing: native.finalizing,
      finalization_failed: native.failed,
      waiting_seconds: native.waiting,
      delivery_stall: native.stall,
      transcription_id: "m-1",
      active_mic_name: null,
    }));
    shell.on("get_mic_devices", () => ["Built-in Audio (input)"]);
    shell.on("get_default_mic_name", () => "Built-in Audio");
    shell.on("update_overlay_visibility", () => null);
    shell.on("stop_recording", () => {
      opts.stop();
      return null;
    });
    return native;
  }

  it("a failed finalize says nothing is captured, the seconds kept here, and offers Finalize again", async () => {
    const { RecordingPanel } = await import("../app/HomePage");
    let refuse = true;
    const native = nativeRecording({
      stop: () => {
        native.recording = false;
        if (refuse) {
          native.failed = true;
          native.waiting = 90;
          native.stall = "offline";
          throw "Recording error: Unable to send 3 audio chunk(s) to the server. Please check your internet connection and try again.";
        }
        native.failed = false;
        native.waiting = 0;
        native.stall = null;
      },
    });
    renderWithProviders(<RecordingPanel />);
    await advance(0);
    expect(cardStatus()).toBe("Taking notes");

    fireEvent.click(screen.getByRole("button", { name: "Finalize" }));
    await advance(0);
    const card = screen.getByTestId("recording-card");
    expect(card.getAttribute("data-state")).toBe("finalize-failed");
    expect(cardStatus()).toBe("Not captured, not yet delivered");
    expect(screen.getByText(/90\.0 s of this meeting are kept on this computer/)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Pause" })).toBeNull();
    expect(screen.queryByTestId("recording-elapsed")).toBeNull();
    // Still so after the next synchronisations: the native side says the same.
    await advance(4000);
    expect(card.getAttribute("data-state")).toBe("finalize-failed");

    refuse = false;
    fireEvent.click(screen.getByRole("button", { name: "Finalize again" }));
    await advance(0);
    expect(cardStatus()).toBe("Ready to take notes");
  });

  it("a stop that failed elsewhere (the tray, a capture failure) shows on the card at the next synchronisation", async () => {
    const { RecordingPanel } = await import("../app/HomePage");
    const native = nativeRecording({ stop: () => undefined });
    renderWithProviders(
      <>
        <RecordingNavbarControls />
        <RecordingPanel />
      </>,
    );
    await advance(0);
    expect(cardStatus()).toBe("Taking notes");
    // The tray's stop runs: capture ends at once, the page shows the finalize under way.
    native.recording = false;
    native.finalizing = true;
    await advance(2000);
    expect(cardStatus()).toBe("Finalizing...");
    expect(screen.queryByRole("button", { name: "Start taking notes" })).toBeNull();
    // It fails for the sign-in.
    native.finalizing = false;
    native.failed = true;
    native.waiting = 30.4;
    native.stall = "sign_in";
    await advance(2000);
    expect(screen.getByTestId("recording-card").getAttribute("data-state")).toBe("finalize-failed");
    expect(screen.getByText(/30\.4 s of this meeting are kept on this computer.*sign in again/)).toBeTruthy();
    expect(screen.queryByText(/connection/)).toBeNull();
    // Neither the card nor the top bar offers Pause or a new start for audio that waits.
    expect(screen.queryByRole("button", { name: "Pause" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Start taking notes" })).toBeNull();
    expect(screen.getAllByRole("button", { name: "Finalize again" })).toHaveLength(2);
    // Everything delivered, only the finalize refused: no seconds are said to wait.
    native.waiting = 0;
    native.stall = null;
    await advance(2000);
    expect(screen.getByText(/audio has reached the service.*check your connection/)).toBeTruthy();
    expect(screen.queryByText(/kept on this computer/)).toBeNull();
  });

  it("while the sound system is gone the card says nothing is captured, with still level bars, until capture comes back", async () => {
    const { RecordingPanel } = await import("../app/HomePage");
    let interrupted = false;
    shell.on("is_recording", () => true);
    shell.on("is_paused", () => false);
    shell.on("get_recording_state", () => ({ is_recording: true, is_paused: false, capture_interrupted: interrupted, transcription_id: "m-1", active_mic_name: null }));
    shell.on("get_mic_devices", () => []);
    shell.on("get_default_mic_name", () => "");
    shell.on("update_overlay_visibility", () => null);
    renderWithProviders(<RecordingPanel />);
    await advance(0);
    const card = screen.getByTestId("recording-card");
    const meter = () => screen.getByTestId("level-bar");
    shell.emit("mic-level", 0.8);
    await advance(kMeterStepMs * 2);
    expect(Number(meter().getAttribute("aria-valuenow"))).toBeGreaterThan(0);

    interrupted = true;
    await advance(2000);
    expect(cardStatus()).toBe("Not capturing: the sound system stopped — trying again");
    expect(card.getAttribute("data-state")).toBe("interrupted");
    expect(screen.getByText(/Nothing is being recorded right now/)).toBeTruthy();
    shell.emit("mic-level", 0.8);
    await advance(kMeterStepMs * 2);
    expect(meter().getAttribute("aria-valuenow")).toBe("0");
    // The recording itself goes on: it can still be finalized.
    expect(screen.getByRole("button", { name: "Finalize" })).toBeTruthy();

    interrupted = false;
    await advance(2000);
    expect(cardStatus()).toBe("Taking notes");
    expect(card.getAttribute("data-state")).toBe("recording");
  });

  it("shows the elapsed time while taking notes, and stops it while paused", async () => {
    const { RecordingPanel } = await import("../app/HomePage");
    let paused = false;
    shell.on("is_recording", () => true);
    shell.on("is_paused", () => paused);
    shell.on("get_recording_state", () => ({ is_recording: true, transcription_id: "m-1", active_mic_name: null }));
    shell.on("get_mic_devices", () => []);
    shell.on("get_default_mic_name", () => "");
    shell.on("update_overlay_visibility", () => null);
    renderWithProviders(<RecordingPanel />);
    await advance(0);
    await advance(65_000);
    expect(screen.getByTestId("recording-elapsed").textContent).toBe("1:05");
    paused = true;
    await advance(2000);
    const atPause = screen.getByTestId("recording-elapsed").textContent;
    expect(screen.getByText(/nothing is recorded until you resume/)).toBeTruthy();
    await advance(30_000);
    expect(screen.getByTestId("recording-elapsed").textContent).toBe(atPause);
  });
});

describe("the elapsed time's box", () => {
  // Its size is contained (so that a new second lays out and repaints the box alone): a box
  // narrower than its text would cut the text off.
  it.each([
    [59_000, "0:59", "4ch"],
    [600_000, "10:00", "5ch"],
    [3_599_000, "59:59", "5ch"],
    [3_600_000, "1:00:00", "7ch"],
  ])("at %i ms shows %s in a box %s wide", (ms, text, width) => {
    renderWithProviders(<ElapsedTime clock={{ recording: true, accumulatedMs: ms, since: null }} />);
    const box = screen.getByTestId("recording-elapsed");
    expect(box.textContent).toBe(text);
    expect(box.style.width).toBe(width);
    expect(box.style.getPropertyValue("contain")).toBe("strict");
  });

  it("grows with its text while the clock runs", async () => {
    const since = Date.now();
    renderWithProviders(<ElapsedTime clock={{ recording: true, accumulatedMs: 598_000, since }} />);
    const box = () => screen.getByTestId("recording-elapsed");
    expect(box().style.width).toBe("4ch");
    await advance(2000);
    expect(box().textContent).toBe("10:00");
    expect(box().style.width).toBe("5ch");
  });
});
