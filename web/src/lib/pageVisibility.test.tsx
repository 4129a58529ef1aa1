import { act, cleanup, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiClientConfig } from "../auth/apiClient";
import { useAppContext } from "../ask/useAppContext";
import { RecordingPanel } from "../app/HomePage";
import { OverlayPage } from "../overlay/OverlayPage";
import { useMicLevel } from "../recording/useMicDevices";
import { ElapsedTime, RecordingDot } from "../recording/RecordingStatus";
import { useRecording } from "../recording/useRecording";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderCountingCommits, renderWithProviders } from "../test/render";

let shell: FakeShell;
let visibility: DocumentVisibilityState = "visible";
let recording = false;

function setVisibility(next: DocumentVisibilityState) {
  visibility = next;
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

function RecordingProbe() {
  useRecording();
  return null;
}

function AppContextProbe() {
  useAppContext({ enabled: true, autoDetect: true, autoSelect: true });
  return null;
}

function MeterProbe() {
  return <p data-testid="level">{useMicLevel(true)}</p>;
}

// Calls of a command, or (for "GET /status/") the service's status requests of the watch.
let statusRequests = 0;
const count = (cmd: string) => (cmd === "GET /status/" ? statusRequests : shell.names().filter((n) => n === cmd).length);

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
  visibility = "visible";
  recording = false;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  shell = installFakeShell();
  shell.on("get_recording_state", () => ({ is_recording: recording, is_paused: false, transcription_id: recording ? "m-1" : null, active_mic_name: null }));
  statusRequests = 0;
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => {
      statusRequests += 1;
      return new Response(JSON.stringify({ audio_file_transcription_status: "pending" }), { status: 200, headers: { "Content-Type": "application/json" } });
    }),
  );
  vi.spyOn(apiClientConfig, "configureApiClient").mockResolvedValue(undefined as never);
  shell.on("is_recording", () => recording);
  shell.on("is_paused", () => false);
  shell.on("update_overlay_visibility", () => null);
  shell.on("check_accessibility_permission", () => true);
  shell.on("get_focused_app", () => null);
  shell.on("get_mic_devices", () => []);
  shell.on("get_default_mic_name", () => null);
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("timers of a hidden window", () => {
  const cases: Array<[string, () => ReactNode, string, number, boolean, boolean]> = [
    // name, page, command counted, period, recording, first call at once
    ["the overlay's poll", () => <OverlayPage />, "get_recording_state", 1000, false, true],
    ["the recording synchronisation", () => <RecordingProbe />, "is_paused", 2000, false, true],
    ["the remote-finalize watch", () => <RecordingProbe />, "GET /status/", 5000, true, false],
    ["the focused-application refresh", () => <AppContextProbe />, "get_focused_app", 2000, false, true],
  ];

  it.each(cases)("%s stops while hidden and runs at once when shown", async (_name, page, cmd, period, isRecording, atOnce) => {
    recording = isRecording;
    renderWithProviders(page());
    await advance(0);
    const start = count(cmd);
    expect(start).toBe(atOnce ? 1 : 0);
    await advance(period);
    expect(count(cmd)).toBe(start + 1);

    setVisibility("hidden");
    await advance(period * 5);
    expect(count(cmd)).toBe(start + 1);

    setVisibility("visible");
    await advance(0);
    expect(count(cmd)).toBe(start + 2);
    await advance(period);
    expect(count(cmd)).toBe(start + 3);
  });

  it("a window mounted hidden asks nothing until it is shown", async () => {
    visibility = "hidden";
    renderWithProviders(<OverlayPage />);
    await advance(10_000);
    expect(count("get_recording_state")).toBe(0);
    setVisibility("visible");
    await advance(0);
    expect(count("get_recording_state")).toBe(1);
  });

  it("the level meters of a window share one listener, which a hidden window drops with the last level", async () => {
    renderWithProviders(
      <>
        <MeterProbe />
        <MeterProbe />
      </>,
    );
    await advance(0);
    expect(shell.listenerCount("mic-level")).toBe(1);
    shell.emit("mic-level", 0.25);
    await advance(0);
    expect(screen.getAllByTestId("level").map((p) => p.textContent)).toEqual(["0.25", "0.25"]);
    // Levels closer together than a step are dropped; the next one after it shows.
    shell.emit("mic-level", 0.5);
    await advance(60);
    expect(screen.getAllByTestId("level")[0].textContent).toBe("0.25");
    await advance(40);
    shell.emit("mic-level", 0.75);
    await advance(0);
    expect(screen.getAllByTestId("level")[0].textContent).toBe("0.75");

    setVisibility("hidden");
    await advance(0);
    expect(shell.listenerCount("mic-level")).toBe(0);
    expect(screen.getAllByTestId("level").map((p) => p.textContent)).toEqual(["0", "0"]);

    setVisibility("visible");
    await advance(0);
    expect(shell.listenerCount("mic-level")).toBe(1);
  });
});

describe("the overlay's recording mark", () => {
  it("steps between full and dim once a second while recording, and stands still when paused", async () => {
    recording = true;
    renderWithProviders(<OverlayPage />);
    await advance(0);
    const logo = () => screen.getByAltText("Pellix logo");
    const seen: string[] = [];
    for (let i = 0; i < 4; i++) {
      seen.push(logo().className);
      await advance(1000);
    }
    expect(seen).toEqual([
      "pellix-overlay-pulse",
      "pellix-overlay-pulse pellix-pulse-dim",
      "pellix-overlay-pulse",
      "pellix-overlay-pulse pellix-pulse-dim",
    ]);
    recording = false;
    await advance(1000);
    expect(logo().className).toBe("");
  });

  it("steps without a render of the page, and a window shown again begins full", async () => {
    recording = true;
    const { commits } = renderCountingCommits(<OverlayPage />);
    await advance(0);
    const logo = () => screen.getByAltText("Pellix logo");
    expect(logo().className).toBe("pellix-overlay-pulse");
    const settled = commits();
    await advance(1000);
    expect(logo().className).toBe("pellix-overlay-pulse pellix-pulse-dim");
    await advance(4000);
    expect(commits()).toBe(settled);
    setVisibility("hidden");
    await advance(3000);
    expect(logo().className).toBe("pellix-overlay-pulse pellix-pulse-dim");
    setVisibility("visible");
    await advance(0);
    expect(logo().className).toBe("pellix-overlay-pulse");
  });
});

describe("the home page's recording dot", () => {
  // A step of opacity would give the dot a layer of its own and take it away again every second,
  // and the engine then repaints the whole window; a step of colour repaints the dot alone.
  it("steps between its full and its dim colour once a second, never through opacity", async () => {
    recording = true;
    renderWithProviders(<RecordingPanel />);
    await advance(0);
    const dot = () => screen.getByTestId("recording-dot").className;
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push(dot());
      await advance(1000);
    }
    expect(seen[1]).not.toBe(seen[0]);
    expect(seen[2]).toBe(seen[0]);
    for (const step of seen) expect(step).not.toMatch(/opacity/);
  });
});

describe("the page's one-second tick", () => {
  // One timer for the marks: the dot and the elapsed time change in the same task, so the engine
  // paints them in one update a second, even when the dot came later.
  it("steps the dot and the elapsed time together, and a window shown again shows the time at once", async () => {
    const clock = { recording: true, accumulatedMs: 0, since: Date.now() };
    const elapsed = () => screen.getByTestId("recording-elapsed").textContent;
    const dot = () => screen.getByTestId("recording-dot").className;
    const { rerender } = renderWithProviders(<ElapsedTime clock={clock} />);
    await advance(400);
    rerender(
      <>
        <ElapsedTime clock={clock} />
        <RecordingDot />
      </>,
    );
    await advance(0);
    const first = dot();
    await advance(599);
    expect([elapsed(), dot()]).toEqual(["0:00", first]);
    await advance(1);
    expect(elapsed()).toBe("0:01");
    expect(dot()).not.toBe(first);

    setVisibility("hidden");
    await advance(10_000);
    expect(elapsed()).toBe("0:01");
    setVisibility("visible");
    await advance(0);
    expect(elapsed()).toBe("0:11");
  });
});
