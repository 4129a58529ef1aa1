// Whether this window's page is on screen, and timers that run only while it is.
//
// A window hidden in the tray keeps its page loaded; the engine reports it as
// `document.visibilityState` "hidden". Nothing there is looked at, so its polls stop and catch up
// once the window is shown again: a hidden program then does not wake up for its pages.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";

function subscribe(onChange: () => void): () => void {
  document.addEventListener("visibilitychange", onChange);
  return () => document.removeEventListener("visibilitychange", onChange);
}

// Anything but "hidden" counts as shown (an engine that does not know the state says "visible"
// or "prerender").
export function isPageVisible(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, isPageVisible, () => true);
}

export interface VisibleIntervalOptions {
  // Run at once when the timer first starts (enabled while the page shows). Default true.
  atStart?: boolean;
  // Run at once when the page comes back on screen after it was hidden. Default true.
  onShow?: boolean;
}

// Calls `callback` every `periodMs` while `enabled` and the page is on screen; a hidden page
// stops the timer. The latest callback is called, so it need not be stable.
export function useVisibleInterval(
  callback: () => void,
  periodMs: number,
  enabled = true,
  { atStart = true, onShow = true }: VisibleIntervalOptions = {},
): void {
  const visible = usePageVisible();
  const latest = useRef(callback);
  latest.current = callback;
  // Set while the timer was held back by a hidden page: its next start is a return to the screen.
  const heldBack = useRef(false);

  useEffect(() => {
    if (!enabled) return;
    if (!visible) {
      heldBack.current = true;
      return;
    }
    const shown = heldBack.current;
    heldBack.current = false;
    if (shown ? onShow : atStart) latest.current();
    const timer = setInterval(() => latest.current(), periodMs);
    return () => clearInterval(timer);
  }, [enabled, visible, periodMs, atStart, onShow]);
}

// The page's one-second tick: one timer for every mark that changes once a second (the
// recording dot's blink, the elapsed time), running while at least one follows it. The marks then
// change in the same task and the engine paints them in one update a second, instead of one
// update for each mark at its own phase.
const seconds = {
  followers: new Set<() => void>(),
  timer: undefined as ReturnType<typeof setInterval> | undefined,
  follow(follower: () => void): () => void {
    seconds.followers.add(follower);
    if (seconds.timer === undefined) {
      seconds.timer = setInterval(() => {
        for (const f of [...seconds.followers]) f();
      }, 1000);
    }
    return () => {
      seconds.followers.delete(follower);
      if (seconds.followers.size === 0 && seconds.timer !== undefined) {
        clearInterval(seconds.timer);
        seconds.timer = undefined;
      }
    };
  },
};

// Calls `callback` at each tick of the page's one-second tick while `enabled` and the page is on
// screen. The latest callback is called, so it need not be stable.
export function useSecondTick(callback: () => void, enabled = true): void {
  const visible = usePageVisible();
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (!enabled || !visible) return;
    return seconds.follow(() => latest.current());
  }, [enabled, visible]);
}

// A blink for "recording" marks: true and false in turn at each second of the page's tick while
// `active` and the page shows, beginning with true. One repaint per step instead of an animation
// that the engine paints at display rate.
export function usePulse(active: boolean): boolean {
  const visible = usePageVisible();
  const [on, setOn] = useState(true);
  useEffect(() => {
    if (active && visible) setOn(true);
  }, [active, visible]);
  useSecondTick(() => setOn((value) => !value), active);
  return on;
}
