import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderCountingCommits, renderWithProviders } from "../test/render";
import { RecordingProvider } from "../recording/useRecording";
import { OverlayLayout, OverlayPage } from "./OverlayPage";

describe("overlay page", () => {
  let shell: FakeShell;
  let log: ReturnType<typeof quietConsole>;
  let state: { is_recording: boolean; is_paused: boolean; capture_interrupted?: boolean } = {
    is_recording: false,
    is_paused: false,
  };

  beforeEach(() => {
    vi.useFakeTimers();
    log = quietConsole();
    shell = installFakeShell({ label: "overlay" });
    state = { is_recording: false, is_paused: false };
    shell.on("get_recording_state", () => ({ ...state }));
    shell.on("show_main_window", () => null);
  });

  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const logo = () => screen.getByAltText("Pellix logo") as HTMLImageElement;

  it("shows the paused indicator without a recording and the pulsing one within a second of a start", async () => {
    renderWithProviders(
      <OverlayLayout>
        <OverlayPage />
      </OverlayLayout>,
    );
    await advance(0);
    expect(logo().dataset.state).toBe("paused");
    expect(logo().className).not.toContain("pulse");
    expect(document.documentElement.style.background).toBe("transparent");
    state = { is_recording: true, is_paused: false };
    await advance(1000);
    expect(logo().dataset.state).toBe("active");
    expect(logo().className).toContain("pellix-overlay-pulse");
    state = { is_recording: true, is_paused: true };
    await advance(1000);
    expect(logo().dataset.state).toBe("paused");
    // Nothing captured while the sound system is gone: no pulse until the capture is back.
    state = { is_recording: true, is_paused: false, capture_interrupted: true };
    await advance(1000);
    expect(logo().dataset.state).toBe("paused");
    expect(logo().className).not.toContain("pellix-overlay-pulse");
    state = { is_recording: true, is_paused: false, capture_interrupted: false };
    await advance(1000);
    expect(logo().dataset.state).toBe("active");
  });

  it("a poll that finds the state unchanged renders nothing", async () => {
    const { commits } = renderCountingCommits(<OverlayPage />);
    await advance(0);
    const settled = commits();
    const polls = shell.argsOf("get_recording_state").length;
    await advance(5000);
    expect(shell.argsOf("get_recording_state").length).toBeGreaterThanOrEqual(polls + 5);
    expect(commits()).toBe(settled);
    state = { is_recording: true, is_paused: true };
    await advance(1000);
    expect(commits()).toBe(settled + 1);
    expect(logo().dataset.state).toBe("paused");
  });

  it("polls and blinks on one timer, and a hidden overlay keeps none", async () => {
    state = { is_recording: true, is_paused: false };
    renderWithProviders(<OverlayPage />);
    await advance(0);
    expect(logo().dataset.state).toBe("active");
    expect(vi.getTimerCount()).toBe(1);
    const polls = shell.argsOf("get_recording_state").length;
    const dim = logo().classList.contains("pellix-pulse-dim");
    await advance(1000);
    expect(shell.argsOf("get_recording_state")).toHaveLength(polls + 1);
    expect(logo().classList.contains("pellix-pulse-dim")).toBe(!dim);

    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    expect(vi.getTimerCount()).toBe(0);
    hidden.mockReturnValue("visible");
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await advance(0);
    expect(shell.argsOf("get_recording_state")).toHaveLength(polls + 2);  // asked again at once
  });

  it("its polls stand for the window's recording store, which asks again once they fail", async () => {
    shell.on("is_recording", () => state.is_recording);
    shell.on("is_paused", () => state.is_paused);
    shell.on("update_overlay_visibility", () => null);
    const asked = () => shell.argsOf("is_recording").length;
    renderWithProviders(
      <RecordingProvider>
        <OverlayPage />
      </RecordingProvider>,
    );
    await advance(0);
    const atMount = asked();
    await advance(10_000);
    expect(shell.argsOf("get_recording_state").length).toBeGreaterThanOrEqual(10);
    expect(asked()).toBe(atMount);
    // A start the poll finds reaches the store: it refreshes the overlay as its own check would.
    state = { is_recording: true, is_paused: false };
    await advance(1000);
    expect(shell.argsOf("update_overlay_visibility")).toHaveLength(1);
    expect(log.logged("Recording state changed, synchronizing...")).toBe(true);
    shell.on("get_recording_state", () => {
      throw "lock poisoned";
    });
    await advance(4000);
    expect(asked()).toBeGreaterThan(atMount);
  });

  it("keeps the last state when a poll fails, and the logo opens main", async () => {
    state = { is_recording: true, is_paused: false };
    renderWithProviders(<OverlayPage />);
    await advance(0);
    shell.on("get_recording_state", () => {
      throw "lock poisoned";
    });
    await advance(1000);
    expect(log.logged("Failed to get recording state:")).toBe(true);
    expect(logo().dataset.state).toBe("active");
    fireEvent.click(logo());
    await advance(0);
    expect(log.logged("Recording logo clicked - showing main window")).toBe(true);
    expect(shell.names()).toContain("show_main_window");
  });

  it("the pill and its handle are the window's drag region, 50 x 100 with a 25 px radius", async () => {
    renderWithProviders(<OverlayPage />);
    await advance(0);
    const pill = screen.getByTestId("overlay-pill");
    expect(pill.hasAttribute("data-pellix-drag-region")).toBe(true);
    expect(screen.getByAltText("Drag handle").hasAttribute("data-pellix-drag-region")).toBe(true);
    expect(logo().hasAttribute("data-pellix-drag-region")).toBe(false);
    expect([pill.style.width, pill.style.height, pill.style.borderRadius, pill.style.cursor]).toEqual(["50px", "100px", "25px", "grab"]);
    const handle = screen.getByAltText("Drag handle") as HTMLImageElement;
    expect(handle.style.opacity).toBe("0.5");
    fireEvent.mouseEnter(pill);
    expect(handle.style.opacity).toBe("0.8");
    fireEvent.mouseDown(pill);
    expect(pill.style.cursor).toBe("grabbing");
    act(() => void window.dispatchEvent(new MouseEvent("mouseup")));
    expect(pill.style.cursor).toBe("grab");
  });
});
