// The life of the notification card: arrival, the 15-second countdown that stops while the
// pointer is on the card, the swipe to the right, dismissal and the card's actions.
//
// Timers: the arrival frame, the 500 ms wait before the countdown, the 100 ms countdown tick and
// the 300 ms slide-out before the window is closed. Every arrival stops all four first, so a
// card that arrives while the previous one slides out is shown and stays on screen (the
// slide-out's close belongs to the card it was started for).
import { useCallback, useEffect, useRef, useState } from "react";
import { call, subscribe, type ListenedEvent } from "../platform/commands";
import type { CardAction, NotificationPayload } from "./cardKind";

export const kCountdownMs = 15_000;
export const kCountdownTickMs = 100;
export const kCountdownDelayMs = 500;
export const kSlideOutMs = 300;
export const kSwipeDismissPx = 150;
export const kReadySignalDelayMs = 100;

export const kNotificationEvents = [
  "show-notification-native",
  "show-meeting-end-notification-native",
  "show-auto-pause-reminder-native",
  "show-silence-warning-native",
] as const satisfies readonly ListenedEvent[];

export interface NotificationCard {
  payload: NotificationPayload | null;
  visible: boolean;
  hovered: boolean;
  progress: number;
  dragging: boolean;
  dragOffset: number;
  closing: boolean;
  busy: boolean;
  // Why the card's start was refused (the command's error text), until the next card arrives.
  refusal: string | null;
  setHovered(hovered: boolean): void;
  startDrag(x: number): void;
  dismiss(): void;
  act(action: CardAction): Promise<void>;
}

export function useNotificationCard(): NotificationCard {
  const [payload, setPayload] = useState<NotificationPayload | null>(null);
  const [visible, setVisible] = useState(false);
  const [hovered, setHoveredState] = useState(false);
  const [progress, setProgress] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [dragOffset, setDragOffset] = useState(0);
  const [closing, setClosing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);

  const timers = useRef({
    frame: 0,
    delay: undefined as ReturnType<typeof setTimeout> | undefined,
    tick: undefined as ReturnType<typeof setInterval> | undefined,
    slideOut: undefined as ReturnType<typeof setTimeout> | undefined,
  });
  const clock = useRef({ start: 0, hoveredTotal: 0, hoverStart: 0 });
  const live = useRef({ visible: false, hovered: false, payload: null as NotificationPayload | null, busy: false });
  const drag = useRef({ active: false, startX: 0, offset: 0 });

  const stopCountdown = () => {
    clearInterval(timers.current.tick);
    timers.current.tick = undefined;
  };

  const stopTimers = useCallback(() => {
    const t = timers.current;
    cancelAnimationFrame(t.frame);
    clearTimeout(t.delay);
    clearTimeout(t.slideOut);
    stopCountdown();
    t.frame = 0;
    t.delay = t.slideOut = undefined;
  }, []);

  const reset = useCallback(() => {
    stopTimers();
    setProgress(0);
    setHoveredState(false);
    setDragging(false);
    setClosing(false);
    setDragOffset(0);
    setBusy(false);
    setRefusal(null);
    live.current.hovered = false;
    live.current.busy = false;
    drag.current = { active: false, startX: 0, offset: 0 };
    clock.current = { start: 0, hoveredTotal: 0, hoverStart: 0 };
  }, [stopTimers]);

  const dismiss = useCallback(() => {
    setClosing(true);
    setVisible(false);
    live.current.visible = false;
    stopCountdown();
    clearTimeout(timers.current.slideOut);
    timers.current.slideOut = setTimeout(() => {
      timers.current.slideOut = undefined;
      call("close_notification_panel").catch((error) => console.error("[NotificationPage] Failed to close panel:", error));
      reset();
    }, kSlideOutMs);
  }, [reset]);

  const startCountdown = useCallback(() => {
    const now = Date.now();
    clock.current.start = now;
    clock.current.hoveredTotal = 0;
    if (live.current.hovered) clock.current.hoverStart = now;
    stopCountdown();
    timers.current.tick = setInterval(() => {
      const c = clock.current;
      const at = Date.now();
      const hoveredMs = c.hoveredTotal + (live.current.hovered ? at - c.hoverStart : 0);
      const elapsed = Math.max(0, at - c.start - hoveredMs);
      const next = Math.min((elapsed / kCountdownMs) * 100, 100);
      setProgress(next);
      if (next >= 100) {
        stopCountdown();
        dismiss();
      }
    }, kCountdownTickMs);
  }, [dismiss]);

  const arrive = useCallback(
    (next: NotificationPayload | null) => {
      reset();
      const taken = next && typeof next === "object" ? next : {};
      setPayload(taken);
      live.current.payload = taken;
      timers.current.frame = requestAnimationFrame(() => {
        timers.current.frame = 0;
        setVisible(true);
        live.current.visible = true;
      });
      timers.current.delay = setTimeout(() => {
        timers.current.delay = undefined;
        startCountdown();
      }, kCountdownDelayMs);
    },
    [reset, startCountdown],
  );

  const setHovered = useCallback((on: boolean) => {
    if (on === live.current.hovered) return;
    live.current.hovered = on;
    setHoveredState(on);
    if (!live.current.visible) return;
    const now = Date.now();
    if (on) clock.current.hoverStart = now;
    else if (clock.current.hoverStart !== 0) {
      clock.current.hoveredTotal += now - clock.current.hoverStart;
      clock.current.hoverStart = 0;
    }
  }, []);

  const startDrag = useCallback((x: number) => {
    drag.current = { active: true, startX: x, offset: 0 };
    setDragging(true);
  }, []);

  // While dragging, moves anywhere in the document follow the pointer to the right only; the
  // release dismisses at 150 px or more and springs back below that.
  useEffect(() => {
    if (!dragging) return;
    const onMove = (e: MouseEvent) => {
      const offset = e.clientX - drag.current.startX;
      if (offset >= 0) {
        drag.current.offset = offset;
        setDragOffset(offset);
      }
    };
    const onUp = () => {
      const dismissed = drag.current.offset >= kSwipeDismissPx;
      drag.current = { active: false, startX: 0, offset: 0 };
      setDragging(false);
      if (dismissed) dismiss();
      else setDragOffset(0);
    };
    document.addEventListener("mousemove", onMove);
    document.addEventListener("mouseup", onUp);
    return () => {
      document.removeEventListener("mousemove", onMove);
      document.removeEventListener("mouseup", onUp);
    };
  }, [dragging, dismiss]);

  // Mount: page set-up, the five listeners, then the ready signal 100 ms after they are in.
  useEffect(() => {
    let alive = true;
    console.log("[NotificationPage] Component mounted, invoking init()");
    call("init_notification_panel").catch((error) => console.error("[NotificationPage] Failed to init panel:", error));

    const removers: Array<() => void> = [];
    let readyTimer: ReturnType<typeof setTimeout> | undefined;
    const registrations = kNotificationEvents.map(
      (event) =>
        new Promise<void>((resolve) => {
          removers.push(
            subscribeReporting(event, (p) => arrive(p as NotificationPayload), resolve),
          );
        }),
    );
    registrations.push(
      new Promise<void>((resolve) => {
        removers.push(
          subscribeReporting(
            "recording-silence-recovered",
            () => {
              if (live.current.visible && live.current.payload?.isSilenceWarning === true) dismiss();
            },
            resolve,
          ),
        );
      }),
    );
    void Promise.all(registrations).then(() => {
      readyTimer = setTimeout(() => {
        if (!alive) return;
        console.log("[NotificationPage] Listeners registered, signalling ready");
        call("notification_react_ready").catch((error) => console.error("[NotificationPage] Failed to signal ready state:", error));
      }, kReadySignalDelayMs);
    });
    return () => {
      alive = false;
      clearTimeout(readyTimer);
      removers.forEach((remove) => remove());
      stopTimers();
    };
  }, [arrive, dismiss, stopTimers]);

  const act = useCallback(
    async (action: CardAction) => {
      if (action === "open") {
        try {
          await call("show_main_window");
          dismiss();
        } catch (error) {
          console.error("Error in handleOpen:", error);
        }
        return;
      }
      if (live.current.busy) return;
      live.current.busy = true;
      setBusy(true);
      const [command, tag] =
        action === "start"
          ? (["handle_start_recording_from_notification", "Error in handleStartRecording:"] as const)
          : (["stop_recording", "Error in handleFinalizeMeeting:"] as const);
      try {
        await call(command);
        dismiss();
      } catch (error) {
        console.error(tag, error);
        live.current.busy = false;
        setBusy(false);
        // The card stays and says why, instead of offering the same start again.
        if (action === "start") setRefusal(error instanceof Error ? error.message : String(error));
      }
    },
    [dismiss],
  );

  return { payload, visible, hovered, progress, dragging, dragOffset, closing, busy, refusal, setHovered, startDrag, dismiss, act };
}

// `subscribe` that also reports when the registration has finished (or failed), so the page can
// signal readiness once every listener is in.
function subscribeReporting(event: ListenedEvent, handler: (payload: unknown) => void, done: () => void): () => void {
  return subscribe(event, handler as never, "[NotificationPage]", done);
}
