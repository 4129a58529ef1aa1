import { cleanup, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, never, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { PermissionSetupGuide } from "./PermissionSetupGuide";
import { usePermissionSetup } from "./usePermissionSetup";
import { useRecordingNotifications } from "./useRecordingNotifications";

let shell: FakeShell | null;

beforeEach(() => {
  vi.useFakeTimers();
  quietConsole();
});

afterEach(() => {
  cleanup();
  shell?.uninstall();
  shell = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function Notices() {
  useRecordingNotifications();
  return null;
}

const toastIds = () => [...document.querySelectorAll("[data-toast-id]")].map((t) => (t as HTMLElement).dataset.toastId);

describe("recording notices", () => {
  it("silence warning stays until audio returns", async () => {
    shell = installFakeShell();
    renderWithProviders(<Notices />);
    await advance(0);
    shell.emit("recording-silence-warning");
    await advance(0);
    expect(toastIds()).toEqual(["recording-silence-warning"]);
    expect(screen.getByText("No audio is being captured")).toBeTruthy();
    // The text names this desktop's settings, not another system's.
    expect(document.body.textContent).toMatch(/Sound settings/);
    expect(document.body.textContent).not.toMatch(/System Settings|macOS/);
    await advance(60_000);
    expect(toastIds()).toEqual(["recording-silence-warning"]);
    shell.emit("recording-silence-recovered");
    await advance(0);
    expect(toastIds()).toEqual([]);
  });

  it("two capture failures show one toast with the second message; retry_available replaces it with a lasting error", async () => {
    shell = installFakeShell();
    renderWithProviders(<Notices />);
    await advance(0);
    shell.emit("capture-failure", { stage: "start", action: "teardown" });
    shell.emit("capture-failure", { stage: "mid", action: "teardown" });
    await advance(0);
    expect(toastIds()).toEqual(["capture-failure"]);
    expect(screen.getByText(/the recording was ended/)).toBeTruthy();

    shell.emit("capture-failure-resolved", { stage: "mid", action: "teardown", cleanup: "ok", transcription_id: "m-1" });
    await advance(0);
    expect(screen.getByText(/the recording was ended/)).toBeTruthy();

    shell.emit("capture-failure-resolved", { stage: "mid", action: "teardown", cleanup: "retry_available", transcription_id: "m-1" });
    await advance(0);
    expect(screen.getByText(/press Finalize to save it/)).toBeTruthy();
    expect(document.querySelector(".pellix-toast-error")).not.toBeNull();
    await advance(20_000);
    expect(toastIds()).toEqual(["capture-failure"]);
  });

  it("start failure and degraded audio texts; the warning toasts last 12 s", async () => {
    shell = installFakeShell();
    renderWithProviders(<Notices />);
    await advance(0);
    shell.emit("capture-failure", { stage: "start", action: "teardown" });
    shell.emit("capture-degraded", { source: "system" });
    await advance(0);
    expect(screen.getByText(/No audio could be captured/)).toBeTruthy();
    expect(document.body.textContent).not.toMatch(/macOS|Screen Recording/);
    expect(screen.getByText(/System audio was lost/)).toBeTruthy();
    await advance(11_900);
    expect(toastIds().sort()).toEqual(["capture-degraded", "capture-failure"]);
    await advance(200);
    expect(toastIds()).toEqual([]);
  });

  it("shows nothing outside the main window", async () => {
    shell = installFakeShell({ label: "overlay" });
    renderWithProviders(<Notices />);
    await advance(0);
    shell.emit("recording-silence-warning");
    await advance(0);
    expect(toastIds()).toEqual([]);
    expect(shell.listenerCount("recording-silence-warning")).toBe(0);
  });
});

describe("permission check after sign-in", () => {
  let open = false;
  function Probe({ signedIn, recording }: { signedIn: boolean; recording: boolean }) {
    open = usePermissionSetup(signedIn, recording).guideOpen;
    return null;
  }

  it("a microphone check answering after 1.2 s opens the guide", async () => {
    shell = installFakeShell();
    shell.on("check_microphone_permission", () => new Promise((resolve) => setTimeout(() => resolve(true), 1200)));
    shell.on("check_screen_capture_permission", () => true);
    renderWithProviders(<Probe signedIn recording={false} />);
    await advance(1300);
    expect(open).toBe(true);
    expect(shell.names()).not.toContain("start_mic_monitoring_after_permissions");
  });

  it("both granted starts monitoring once; a failure shows the permission error", async () => {
    shell = installFakeShell();
    shell.on("check_microphone_permission", () => true);
    shell.on("check_screen_capture_permission", () => true);
    shell.on("start_mic_monitoring_after_permissions", () => {
      throw "Permission error: denied";
    });
    const view = renderWithProviders(<Probe signedIn recording={false} />);
    await advance(0);
    view.rerender(<Probe signedIn recording={false} />);
    await advance(0);
    expect(shell.names().filter((n) => n === "start_mic_monitoring_after_permissions")).toHaveLength(1);
    expect(screen.getByText("Permission Error")).toBeTruthy();
    expect(open).toBe(false);
  });

  it("waits while a recording runs", async () => {
    shell = installFakeShell();
    shell.on("check_microphone_permission", () => true);
    shell.on("check_screen_capture_permission", () => true);
    shell.on("start_mic_monitoring_after_permissions", () => null);
    const view = renderWithProviders(<Probe signedIn recording />);
    await advance(0);
    expect(shell.names()).not.toContain("check_microphone_permission");
    view.rerender(<Probe signedIn recording={false} />);
    await advance(0);
    expect(shell.names()).toContain("start_mic_monitoring_after_permissions");
  });
});

describe("permission guide", () => {
  it("with both permissions granted reaches step 3 and completes after 1.5 s", async () => {
    shell = installFakeShell();
    shell.on("check_microphone_permission", () => true);
    shell.on("check_screen_capture_permission", () => true);
    const granted = vi.fn();
    const close = vi.fn();
    renderWithProviders(<PermissionSetupGuide isOpen onClose={close} onPermissionGranted={granted} />);
    await advance(0);
    expect(document.querySelector('[aria-current="step"]')?.getAttribute("data-step")).toBe("3");
    await advance(1400);
    expect(granted).not.toHaveBeenCalled();
    await advance(100);
    expect(granted).toHaveBeenCalledTimes(1);
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("requests the microphone, then screen capture, then completes 2 s later", async () => {
    shell = installFakeShell();
    let mic = false;
    let screenGranted = false;
    shell.on("check_microphone_permission", () => mic);
    shell.on("check_screen_capture_permission", () => screenGranted);
    shell.on("trigger_microphone_permission_request", () => ((mic = true), null));
    shell.on("trigger_screen_capture_permission_request", () => ((screenGranted = true), null));
    shell.on("open_microphone_settings", () => null);
    const granted = vi.fn();
    renderWithProviders(<PermissionSetupGuide isOpen onClose={() => undefined} onPermissionGranted={granted} />);
    await advance(0);
    expect(screen.getByText("Open microphone settings")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /close/i })).toBeNull();
    await advance(500);
    expect(shell.names()).toContain("trigger_microphone_permission_request");
    expect(document.querySelector('[aria-current="step"]')?.getAttribute("data-step")).toBe("2");
    await advance(500);
    expect(shell.names()).toContain("trigger_screen_capture_permission_request");
    await advance(1000);
    expect(document.querySelector('[aria-current="step"]')?.getAttribute("data-step")).toBe("3");
    await advance(1999);
    expect(granted).not.toHaveBeenCalled();
    await advance(1);
    expect(granted).toHaveBeenCalledTimes(1);
  });

  it("renders nothing while closed", () => {
    shell = installFakeShell();
    shell.on("check_microphone_permission", () => never());
    renderWithProviders(<PermissionSetupGuide isOpen={false} onClose={() => undefined} onPermissionGranted={() => undefined} />);
    expect(screen.queryByText("Pellix Setup")).toBeNull();
  });
});
