// What a running recording shows beside its state: the time it has taken notes, and the live
// level of its microphone.
import { useEffect, useState, type CSSProperties } from "react";
import { usePageVisible, usePulse, useSecondTick } from "../lib/pageVisibility";
import { cx } from "../ui/cx";
import { meterPercent, useMicLevel } from "./useMicDevices";
import { elapsedMs, type RecordingClock } from "./useRecording";

// "m:ss", or "h:mm:ss" from one hour on.
export function formatElapsed(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const pad = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

// The box of the elapsed time: as wide as its text in the monospaced digits and one line high,
// with its size, layout and paint contained. A new second then lays out and repaints this box
// alone; an uncontained text change made the engine lay out and repaint the whole window, once a
// second for the length of the recording. The width changes only with the text's length.
function elapsedBox(text: string): CSSProperties {
  return { contain: "strict", width: `${text.length}ch`, height: "1lh" };
}

// Ticks with the page's one-second tick (with the dot) while the clock runs and the window shows.
export function ElapsedTime({ clock, className }: { clock: RecordingClock; className?: string }) {
  const [now, setNow] = useState(() => Date.now());
  const running = clock.since !== null;
  const visible = usePageVisible();
  // A window shown again shows the time at once, not at the next tick.
  useEffect(() => {
    if (running && visible) setNow(Date.now());
  }, [running, visible]);
  useSecondTick(() => setNow(Date.now()), running);
  const shown = clock.since === null ? clock.accumulatedMs : elapsedMs(clock, Math.max(now, clock.since));
  const text = formatElapsed(shown);
  return (
    <span className={cx("inline-block font-mono tabular-nums whitespace-nowrap", className)} style={elapsedBox(text)} data-testid="recording-elapsed">
      {text}
    </span>
  );
}

// The red dot beside "taking notes", stepping between its full and its dim colour once a second.
// It holds the blink itself, so that each step renders the dot alone, not the card around it.
export function RecordingDot() {
  const full = usePulse(true);
  return <span className={cx("size-2.5 rounded-full", full ? "bg-error" : "bg-[#991b1b]")} data-testid="recording-dot" aria-hidden="true" />;
}

const kSegments = 8;
const segmentsLit = (level: number) => Math.round((meterPercent(level, false) / 100) * kSegments);

// A row of segments lit by the microphone's level; dark while paused.
export function LevelBar({ active, paused, label }: { active: boolean; paused: boolean; label: string }) {
  const lit = useMicLevel(active && !paused, segmentsLit);
  const shown = paused ? 0 : lit;
  return (
    <span className="inline-flex items-end gap-0.5" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={kSegments} aria-valuenow={shown} data-testid="level-bar">
      {Array.from({ length: kSegments }, (_, i) => (
        <span key={i} className={cx("w-1 rounded-sm", i < shown ? "bg-brand" : "bg-line")} style={{ height: `${6 + i * 1.5}px` }} />
      ))}
    </span>
  );
}
