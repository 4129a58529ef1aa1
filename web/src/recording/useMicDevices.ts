// The microphones the recording can use, the one it uses, switching between them and the level.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { usePageVisible } from "../lib/pageVisibility";
import { call, subscribe } from "../platform/commands";

// The microphone the recording uses, as the pages last learnt it: one value for the whole page,
// so that every picker (top bar, home page) shows the same choice after a switch in any of them.
const selection = {
  value: null as string | null,
  listeners: new Set<() => void>(),
  set(next: string | null) {
    if (next === selection.value) return;
    selection.value = next;
    for (const l of [...selection.listeners]) l();
  },
  subscribe(listener: () => void) {
    selection.listeners.add(listener);
    return () => selection.listeners.delete(listener);
  },
};

// The shortest time between two steps of the meters: the levels come up to every 33 ms, and a
// meter redrawn ten times a second still follows the voice while the window paints a third as
// often. The shell is asked to deliver no more than one level in that time, so the page is not
// woken for the levels in between; a level that still comes sooner (by less than a quarter of a
// step: the time a delivery takes varies) is dropped.
export const kMeterStepMs = 100;
const kMeterStepSlackMs = kMeterStepMs / 4;

// The level, for the whole page: one listener of "mic-level" in this window however many meters
// show, registered while at least one meter follows it; the meters step together.
const level = {
  meters: new Set<(value: number) => void>(),
  remove: null as (() => void) | null,
  lastStep: Number.NEGATIVE_INFINITY,
  follow(meter: (value: number) => void): () => void {
    level.meters.add(meter);
    if (!level.remove) {
      level.lastStep = Number.NEGATIVE_INFINITY;
      level.remove = subscribe(
        "mic-level",
        (payload) => {
          if (typeof payload !== "number") return;
          const now = Date.now();
          if (now - level.lastStep < kMeterStepMs - kMeterStepSlackMs) return;
          level.lastStep = now;
          const value = Math.max(0, Math.min(1, payload));
          for (const m of [...level.meters]) m(value);
        },
        "Failed to setup mic-level listener:",
        undefined,
        { spacingMs: kMeterStepMs },
      );
    }
    return () => {
      level.meters.delete(meter);
      if (level.meters.size === 0 && level.remove) {
        level.remove();
        level.remove = null;
      }
    };
  },
};

// For tests: forget the page's selection.
export function resetMicSelection(): void {
  selection.set(null);
}

// An entry without its trailing " (input)" (any case, with the blanks before it).
export function micDisplayName(entry: string): string {
  return entry.replace(/\s*\(input\)$/i, "");
}

// Share of the meter that shows the level: 100 × min(1, √(20 × level)), 0 while paused.
export function meterPercent(level: number, paused: boolean): number {
  if (paused || !(level > 0)) return 0;
  return 100 * Math.min(1, Math.sqrt(20 * level));
}

export interface MicDevices {
  devices: string[];
  selectedMic: string | null;
  displayName: string;
  defaultMicName: string | null;
  switchMic(entry: string | null): Promise<void>;
  refreshDevices(): Promise<void>;
  isSwitching: boolean;
}

export function useMicDevices(isRecording: boolean): MicDevices {
  const [devices, setDevices] = useState<string[]>([]);
  const selectedMic = useSyncExternalStore(selection.subscribe, () => selection.value);
  const [defaultMicName, setDefaultMicName] = useState<string | null>(null);
  const [isSwitching, setIsSwitching] = useState(false);
  const alive = useRef(true);
  const loading = useRef(false);
  const switching = useRef(false);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const loadList = useCallback(async (): Promise<string[] | null> => {
    try {
      const [list, name] = await Promise.all([
        call("get_mic_devices"),
        call("get_default_mic_name").catch(() => null),
      ]);
      if (!alive.current) return null;
      const entries = Array.isArray(list) ? list : [];
      setDevices(entries);
      setDefaultMicName(typeof name === "string" && name !== "" ? name : null);
      return entries;
    } catch (error) {
      console.error("Failed to load mic devices:", error);
      return null;
    }
  }, []);

  // Each time a recording starts: the list, then the selection from the recording state.
  useEffect(() => {
    if (!isRecording) return;
    void (async () => {
      const entries = await loadList();
      if (!entries) return;
      try {
        const state = await call("get_recording_state");
        if (!alive.current) return;
        const active = state.active_mic_name;
        selection.set(active === null ? null : (entries.find((e) => micDisplayName(e) === active) ?? null));
      } catch (error) {
        console.error("Failed to load recording state:", error);
      }
    })();
  }, [isRecording, loadList]);

  const refreshDevices = useCallback(async () => {
    if (!isRecording || loading.current) return;
    loading.current = true;
    try {
      await loadList();
    } finally {
      loading.current = false;
    }
  }, [isRecording, loadList]);

  const switchMic = useCallback(async (entry: string | null) => {
    if (switching.current) return;
    switching.current = true;
    setIsSwitching(true);
    try {
      await call("switch_recording_devices", { args: { mic_device: entry } });
      selection.set(entry);
    } catch (error) {
      console.error("Failed to switch microphone:", error);
    } finally {
      switching.current = false;
      if (alive.current) setIsSwitching(false);
    }
  }, []);

  return {
    devices,
    selectedMic,
    displayName: selectedMic === null ? "" : micDisplayName(selectedMic),
    defaultMicName,
    switchMic,
    refreshDevices,
    isSwitching,
  };
}

// The level while `active` and the window shows, as `select` gives it; `select(0)` otherwise. A
// hidden window does not listen, so the native side has nothing to deliver there 30 times a
// second. Only the component that calls this renders again, and only when the selected value
// changes: a meter that selects its drawn step stays still while the level moves within it.
export function useMicLevel<T = number>(active: boolean, select: (level: number) => T = (l) => l as T): T {
  const pick = useRef(select);
  pick.current = select;
  const [value, setValue] = useState(() => select(0));
  // What was last handed to React: an equal value is not handed again (React may render once more
  // before it finds a state unchanged).
  const shown = useRef(value);
  const visible = usePageVisible();
  useEffect(() => {
    const show = (next: T) => {
      if (Object.is(next, shown.current)) return;
      shown.current = next;
      setValue(next);
    };
    if (!active || !visible) return;
    const remove = level.follow((next) => show(pick.current(next)));
    return () => {
      remove();
      show(pick.current(0));
    };
  }, [active, visible]);
  return value;
}
