import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import en from "../i18n/messages/en";
import type { Translate } from "../i18n/LocaleProvider";
import { installFakeShell, never, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole, renderWithProviders } from "../test/render";
import { cardKindOf, type NotificationPayload } from "./cardKind";
import { NotificationPage } from "./NotificationPage";

const t: Translate = (key) => (en as Record<string, string>)[key] ?? key;

describe("card kinds", () => {
  it.each<[string, NotificationPayload, string, string, string, string | null, string]>([
    ["silence warning wins over meeting end", { isSilenceWarning: true, isMeetingEnd: true }, "No audio is being captured", "Check your microphone", "Open", null, "open"],
    ["auto-pause reminder", { isAutoPauseReminder: true }, "Pellix auto-paused", "Your meeting ended", "Finalize", "Finalizing...", "finalize"],
    ["auto-pause wins over meeting end", { isAutoPauseReminder: true, isMeetingEnd: true }, "Pellix auto-paused", "Your meeting ended", "Finalize", "Finalizing...", "finalize"],
    ["meeting ended", { title: "x", appName: "Zoom", isMeetingEnd: true }, "Meeting ended", "Finalize your meeting notes", "Finalize", "Finalizing...", "finalize"],
    ["meeting detected", { title: "mic_notification_meeting_detected", appName: "Zoom" }, "Meeting detected", "Zoom", "Start Note Taking", "Starting...", "start"],
    ["huddle detected", { title: "mic_notification_huddle_detected", appName: "Slack" }, "Huddle detected", "Slack", "Start Note Taking", "Starting...", "start"],
    ["false flags count as absent", { title: "mic_notification_meeting_detected", appName: "Teams", isSilenceWarning: false, isMeetingEnd: false }, "Meeting detected", "Teams", "Start Note Taking", "Starting...", "start"],
    ["unknown title key falls back to the key", { title: "nope", appName: "A" }, "notification.nope", "A", "Start Note Taking", "Starting...", "start"],
  ])("%s", (_, payload, title, subtitle, button, busy, action) => {
    expect(cardKindOf(payload, t)).toMatchObject({ title, subtitle, button, busyLabel: busy, action });
  });
});

describe("notification page", () => {
  let shell: FakeShell;
  let log: ReturnType<typeof quietConsole>;

  beforeEach(() => {
    vi.useFakeTimers();
    log = quietConsole();
    shell = installFakeShell({ label: "notification" });
    for (const cmd of ["init_notification_panel", "notification_react_ready", "close_notification_panel", "show_main_window"]) {
      shell.on(cmd, () => null);
    }
  });

  afterEach(() => {
    cleanup();
    shell.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function mount() {
    renderWithProviders(<NotificationPage />);
    await advance(0);
  }
  const card = () => screen.getByTestId("notification-card");
  const progress = () => parseFloat(screen.getByTestId("notification-progress").style.width);
  const closes = () => shell.argsOf("close_notification_panel").length;
  const detected = { title: "mic_notification_meeting_detected", appName: "Zoom" };

  it("registers its five listeners, then signals ready 100 ms later", async () => {
    await mount();
    expect(shell.names()).toContain("init_notification_panel");
    for (const e of ["show-notification-native", "show-meeting-end-notification-native", "show-auto-pause-reminder-native", "show-silence-warning-native", "recording-silence-recovered"]) {
      expect(shell.listenerCount(e)).toBe(1);
    }
    await advance(99);
    expect(shell.names()).not.toContain("notification_react_ready");
    await advance(1);
    expect(shell.names()).toContain("notification_react_ready");
  });

  it("counts down 15 s after a 500 ms wait, then slides out and closes the window", async () => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(20);
    expect(card().dataset.visible).toBe("true");
    expect(screen.getByText("Meeting detected")).toBeTruthy();
    await advance(480 + 7500);
    expect(progress()).toBeCloseTo(50, 0);
    await advance(7500);
    expect(card().dataset.visible).toBe("false");
    expect(closes()).toBe(0);
    await advance(300);
    expect(closes()).toBe(1);
  });

  it("does not count time with the pointer on the card: 10 s of hover gives 25 s", async () => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(5000);
    fireEvent.mouseEnter(card());
    await advance(10_000);
    fireEvent.mouseLeave(card());
    await advance(10_400);
    expect(card().dataset.visible).toBe("true");
    await advance(200);
    expect(card().dataset.visible).toBe("false");
  });

  it("a second notification 10 s later restarts the countdown with the new title", async () => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(10_000);
    act(() => shell.emit("show-notification-native", { title: "mic_notification_huddle_detected", appName: "Slack" }));
    await advance(20);
    expect(screen.getByText("Huddle detected")).toBeTruthy();
    await advance(500 + 14_000);
    expect(card().dataset.visible).toBe("true");
    await advance(1200);
    expect(card().dataset.visible).toBe("false");
  });

  it("a notification arriving while the previous card slides out stays on screen", async () => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    fireEvent.click(screen.getByRole("button", { name: "Close notification" }));
    await advance(100);
    act(() => shell.emit("show-silence-warning-native", { isSilenceWarning: true }));
    await advance(1000);
    expect(closes()).toBe(0);
    expect(card().dataset.visible).toBe("true");
    expect(screen.getByText("No audio is being captured")).toBeTruthy();
  });

  it.each([
    [149, "true", 0],
    [150, "false", 1],
  ])("a swipe released at %i px leaves visible=%s", async (px, visible, closed) => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    fireEvent.mouseDown(card(), { clientX: 100, button: 0 });
    fireEvent.mouseMove(document, { clientX: 60 });
    expect(card().style.transform).toBe("translateX(0px)");
    fireEvent.mouseMove(document, { clientX: 100 + px });
    expect(card().style.transform).toBe(`translateX(${px}px)`);
    expect(card().style.transition).toBe("none");
    fireEvent.mouseUp(document);
    await advance(300);
    expect(card().dataset.visible).toBe(visible);
    expect(card().style.transform).toBe(visible === "true" ? "translateX(0px)" : "translateX(100%)");
    expect(closes()).toBe(closed);
  });

  it("silence recovered closes only a silence card", async () => {
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    act(() => shell.emit("recording-silence-recovered"));
    await advance(400);
    expect(card().dataset.visible).toBe("true");
    act(() => shell.emit("show-silence-warning-native", { isSilenceWarning: true }));
    await advance(600);
    act(() => shell.emit("recording-silence-recovered"));
    await advance(400);
    expect(card().dataset.visible).toBe("false");
    expect(closes()).toBe(1);
  });

  it("start shows its busy label, ignores a second press and dismisses on success", async () => {
    let finish: (v: null) => void = () => undefined;
    shell.on("handle_start_recording_from_notification", () => new Promise((resolve) => (finish = resolve)));
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    fireEvent.click(screen.getByRole("button", { name: "Start Note Taking" }));
    await advance(0);
    const busy = screen.getByRole("button", { name: "Starting..." }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    expect(shell.argsOf("handle_start_recording_from_notification")).toHaveLength(1);
    await act(async () => finish(null));
    await advance(300);
    expect(card().dataset.visible).toBe("false");
    expect(closes()).toBe(1);
  });

  // The command's texts as the native side answers them (its words twice, as it builds them).
  const refusal = (reason: string) => `Failed to start recording: Recording error: Failed to start recording: Recording error: ${reason}`;
  it.each([
    ["the last recording waiting for its finalize", refusal("The last recording is not delivered yet: finalize or discard it first"), "Last recording not delivered", "Finalize or discard it first"],
    ["another refusal", refusal("Recording already in progress"), "Could not start taking notes", "Recording already in progress"],
    ["a refusal of another form", "Failed to complete post-recording setup: Overlay window not found", "Could not start taking notes", "Failed to complete post-recording setup: Overlay window not found"],
  ])("a refused start (%s) leaves the card saying why, with Open instead of the same start", async (_, text, title, subtitle) => {
    shell.on("handle_start_recording_from_notification", () => {
      throw text;
    });
    await mount();
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    fireEvent.click(screen.getByRole("button", { name: "Start Note Taking" }));
    await advance(0);
    expect(log.logged("Error in handleStartRecording:")).toBe(true);
    expect(card().dataset.visible).toBe("true");
    expect(card().dataset.kind).toBe("start-refused");
    expect(card().textContent).toContain(title);
    expect(card().textContent).toContain(subtitle);
    expect(screen.queryByRole("button", { name: "Start Note Taking" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await advance(300);
    expect(shell.argsOf("handle_start_recording_from_notification")).toHaveLength(1);
    expect(shell.names()).toContain("show_main_window");
    expect(card().dataset.visible).toBe("false");
    // The next meeting detected offers the start again.
    act(() => shell.emit("show-notification-native", detected));
    await advance(600);
    expect(screen.getByRole("button", { name: "Start Note Taking" })).toBeTruthy();
  });

  it("a failed finalize leaves the card with its button usable; open goes to main", async () => {
    shell.on("stop_recording", () => {
      throw "Recording error: nothing to stop";
    });
    await mount();
    act(() => shell.emit("show-meeting-end-notification-native", { title: "", appName: "", isMeetingEnd: true }));
    await advance(600);
    fireEvent.click(screen.getByRole("button", { name: "Finalize" }));
    await advance(0);
    expect(log.logged("Error in handleFinalizeMeeting:")).toBe(true);
    expect((screen.getByRole("button", { name: "Finalize" }) as HTMLButtonElement).disabled).toBe(false);
    expect(card().dataset.visible).toBe("true");

    act(() => shell.emit("show-silence-warning-native", { isSilenceWarning: true }));
    await advance(600);
    fireEvent.click(screen.getByRole("button", { name: "Open" }));
    await advance(300);
    expect(shell.names()).toContain("show_main_window");
    expect(card().dataset.visible).toBe("false");
  });

  it("a ready signal that fails is logged; the page keeps working", async () => {
    shell.on("notification_react_ready", () => {
      throw "window gone";
    });
    shell.on("init_notification_panel", () => never());
    await mount();
    await advance(100);
    expect(log.logged("[NotificationPage] Failed to signal ready state:")).toBe(true);
    act(() => shell.emit("show-auto-pause-reminder-native", { isAutoPauseReminder: true }));
    await advance(20);
    expect(screen.getByText("Pellix auto-paused")).toBeTruthy();
  });
});
