// `useRecording`: the page's mirror of the native recording, with the actions that steer it.
// One window holds one recording store (`RecordingProvider`, mounted once by the app provider):
// one 2-second synchronisation, one listener per recording event and one remote-finalize watch,
// shared by every component that shows the recording. A component rendered outside a provider
// runs a store of its own. The native side is always right; the mirror is corrected at every
// synchronisation.
//
// The store of the main window also tells the user, once and until dismissed, when audio of the meeting is lost to
// the service (refused seconds), lost on this computer (read back empty or short), held in
// memory only because it could not be written to disk, or cannot be written at all; and, while
// delivery stalls, why (no connection, the service refuses a part, sign in again) with the
// seconds that wait. The small windows (overlay, notification card, Ask panel) show none of these
// warnings: a toast there would cover what the window is for.
import type { QueryClient } from "@tanstack/react-query";
import { createContext, createElement, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { useToast } from "../lib/toasts";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { apiRequest } from "../auth/apiClient";
import { useVisibleInterval } from "../lib/pageVisibility";
import { isMainWindow } from "../lib/windows";
import { isDesktopShell } from "../platform/bridge";
import { bareCalls, call, callAll, subscribe, type DeliveryStall, type RecordingStateInfo } from "../platform/commands";
import { stopDesktopRecording } from "./desktopRecording";
import { finalizeFailedFlag, finalizeSignInFailedFlag, finalizingFlag, invalidateMeetingLists, isSignInRefusal } from "./flags";

// The meeting page: "/meetings/detail" as the pages and deep links name it, "/meetings/detail/"
// as the export serves it.
function isMeetingPagePath(path: string): boolean {
  return path === "/meetings/detail" || path.startsWith("/meetings/detail/");
}

export const kSyncIntervalMs = 2000;
export const kSyncSpacingMs = 100;
// The synchronisation's questions, asked in one message to the native side: the two flags and
// the whole state (a stop under way or failed, what waits for delivery and why).
const kStateChecks = bareCalls("is_recording", "is_paused", "get_recording_state");
export const kRemoteFinalizeCheckMs = 5000;
export const kFinalizedElsewhereToastId = "recording-finalized-elsewhere";
// The lasting warnings: one on screen at a time for each, kept until the user dismisses it.
export const kAudioRefusedToastId = "recording-audio-refused";
export const kMemoryOnlyToastId = "recording-memory-only";
export const kDiskFullToastId = "recording-disk-full";
export const kAudioLostToastId = "recording-audio-lost";
export const kDeliveryStallToastId = "recording-delivery-stall";

// A stop after a finalize elsewhere is running in this page. Every recording control has its
// own watch; the first one that sees the finished status stops the recording and tells the
// user, the others leave it to that one.
let remoteStopRunning = false;

export interface MeetingStatus {
  id?: string;
  audio_file_transcription_status?: string | null;
}

// How long the recording has taken notes: the time of the finished stretches and the start of
// the running one (null while paused or stopped), in wall-clock milliseconds.
export interface RecordingClock {
  recording: boolean;
  accumulatedMs: number;
  since: number | null;
}

const kNoClock: RecordingClock = { recording: false, accumulatedMs: 0, since: null };
// Kept for the window's session, so that a reload keeps counting.
const kClockKey = "pellix_recording_clock";

function restoredClock(): RecordingClock {
  try {
    const value = JSON.parse(sessionStorage.getItem(kClockKey) ?? "null") as Partial<RecordingClock> | null;
    if (value?.recording !== true || typeof value.accumulatedMs !== "number") return kNoClock;
    return { recording: true, accumulatedMs: value.accumulatedMs, since: typeof value.since === "number" ? value.since : null };
  } catch {
    return kNoClock;
  }
}

export function nextClock(prev: RecordingClock, recording: boolean, paused: boolean, now: number): RecordingClock {
  if (!recording) return prev.recording ? kNoClock : prev;
  const base = prev.recording ? prev : kNoClock;
  if (paused) return base.since === null && base.recording ? base : { recording: true, accumulatedMs: base.accumulatedMs + (base.since === null ? 0 : now - base.since), since: null };
  return base.since !== null ? base : { recording: true, accumulatedMs: base.accumulatedMs, since: now };
}

// The elapsed milliseconds of `clock` at `now`.
export function elapsedMs(clock: RecordingClock, now: number): number {
  return clock.accumulatedMs + (clock.since === null ? 0 : Math.max(0, now - clock.since));
}

// What the native side says of the recording beyond its two flags.
export interface DeliveryView {
  // A stop runs (its capture has ended).
  finalizing: boolean;
  // The last stop failed: nothing is captured, the audio waits here for another Finalize.
  undelivered: boolean;
  waitingSeconds: number;
  stall: DeliveryStall | null;
  // The recording runs but nothing is captured: the sound system went away and the capture is
  // being reopened.
  captureInterrupted: boolean;
}

const kNoDelivery: DeliveryView = { finalizing: false, undelivered: false, waitingSeconds: 0, stall: null, captureInterrupted: false };

function deliveryOf(state: Partial<RecordingStateInfo> | null | undefined): DeliveryView {
  if (!state) return kNoDelivery;
  const stall = state.delivery_stall;
  return {
    finalizing: state.is_finalizing === true,
    undelivered: state.finalization_failed === true && state.is_recording !== true,
    waitingSeconds: typeof state.waiting_seconds === "number" ? state.waiting_seconds : 0,
    stall: stall === "offline" || stall === "refused" || stall === "sign_in" ? stall : null,
    captureInterrupted: state.capture_interrupted === true && state.is_recording === true,
  };
}

// The meeting a native state holds on this computer, or null.
function heldMeetingOf(state: Partial<RecordingStateInfo>): string | null {
  const id = state.transcription_id;
  if (typeof id !== "string" || id === "") return null;
  const view = deliveryOf(state);
  return state.is_recording === true || view.undelivered || view.finalizing ? id : null;
}

function sameDelivery(a: DeliveryView, b: DeliveryView): boolean {
  return a.finalizing === b.finalizing && a.undelivered === b.undelivered && a.waitingSeconds === b.waitingSeconds && a.stall === b.stall && a.captureInterrupted === b.captureInterrupted;
}

export interface RecordingApi {
  isRecording: boolean;
  isPaused: boolean;
  delivery: DeliveryView;
  // The meeting whose recording this computer holds: captured now, being finalized, or waiting
  // here after a failed finalize (see `delivery`); null when none.
  meetingId: string | null;
  clock: RecordingClock;
  startRecording(): Promise<void>;
  stopRecording(): Promise<void>;
  pauseRecording(): Promise<void>;
  resumeRecording(): Promise<void>;
  discardRecording(): Promise<void>;
  checkRecordingState(): Promise<void>;
}

// The query client when the hook runs under one; recording controls also work without it.
function useOptionalQueryClient(): QueryClient | null {
  const client = useContext(QueryClientContext);
  return client ?? null;
}

// A status that says the meeting's audio was handed over for processing: anything but
// "pending", as long as the server actually named a status.
export function isFinishedStatus(status: MeetingStatus | null | undefined): boolean {
  const value = status?.audio_file_transcription_status;
  return typeof value === "string" && value !== "" && value !== "pending";
}

// A recording state that a page read from the native side itself.
export type ReportedRecordingState = Partial<RecordingStateInfo>;
type StateReport = (answer: ReportedRecordingState) => void;

const RecordingContext = createContext<RecordingApi | null>(null);
const StateReportContext = createContext<StateReport | null>(null);
const ignoreReport: StateReport = () => undefined;

// The window's one recording store for every component below it.
export function RecordingProvider({ children }: { children: ReactNode }) {
  const store = useRecordingStore(true);
  return createElement(
    StateReportContext.Provider,
    { value: store.reportState },
    createElement(RecordingContext.Provider, { value: store.api }, children),
  );
}

export function useRecording(): RecordingApi {
  const shared = useContext(RecordingContext);
  const own = useRecordingStore(shared === null);
  return shared ?? own.api;
}

// For a page that polls the native recording state more often than the store synchronises
// (the overlay, every second): each answer it hands over counts as the store's synchronisation,
// and the store's own 2-second one asks nothing while such answers keep coming. Without a
// provider the answers go nowhere.
export function useRecordingStateReport(): StateReport {
  return useContext(StateReportContext) ?? ignoreReport;
}

// `active`: this store is the one in use; an inactive store (under a provider) does no work.
function useRecordingStore(active: boolean): { api: RecordingApi; reportState: StateReport } {
  const [shell] = useState(isDesktopShell);
  const [warns] = useState(isMainWindow);
  const desktop = shell && active;
  const [isRecording, setIsRecording] = useState(false);
  const [isPaused, setIsPaused] = useState(false);
  const [delivery, setDelivery] = useState<DeliveryView>(kNoDelivery);
  const [meetingId, setMeetingId] = useState<string | null>(null);
  const queryClient = useOptionalQueryClient();
  const toast = useToast();
  // The texts of the current language, read when a toast is shown.
  const t = useT();
  const tRef = useRef(t);
  tRef.current = t;
  const { locale } = useLocaleSetting();
  const localeRef = useRef(locale);
  localeRef.current = locale;

  // The latest mirror values, for callbacks that outlive a render.
  const mirror = useRef({ isRecording: false, isPaused: false });
  const setRecording = useCallback((value: boolean) => {
    mirror.current.isRecording = value;
    setIsRecording(value);
  }, []);
  const setPaused = useCallback((value: boolean) => {
    mirror.current.isPaused = value;
    setIsPaused(value);
  }, []);

  // `reported`: when a page last handed over a state it read itself (see reportState).
  const sync = useRef({ inFlight: false, lastStart: Number.NEGATIVE_INFINITY, reported: Number.NEGATIVE_INFINITY });
  // The clock follows the mirror once the native state is known (the first synchronisation).
  const [known, setKnown] = useState(false);
  const [clock, setClock] = useState<RecordingClock>(restoredClock);
  useEffect(() => {
    if (!desktop || !known) return;
    setClock((prev) => {
      const next = nextClock(prev, isRecording, isPaused, Date.now());
      if (next !== prev) {
        try {
          sessionStorage.setItem(kClockKey, JSON.stringify(next));
        } catch {
          // a reload then counts from the moment it sees the recording
        }
      }
      return next;
    });
  }, [desktop, known, isRecording, isPaused]);
  const mounted = useRef(true);
  // The lasting warnings' look at a state read now (set below, once they are defined).
  const noteStateRef = useRef<(state: Partial<RecordingStateInfo> | null | undefined) => void>(() => undefined);

  // The mirror set to a native state read now. Answers whether it changed.
  const takeState = useCallback(
    (recording: boolean, paused: boolean, state?: Partial<RecordingStateInfo> | null): boolean => {
      let changed = false;
      if (recording !== mirror.current.isRecording) {
        console.log("Recording state changed, synchronizing...");
        setRecording(recording);
        changed = true;
      }
      const view = state ? deliveryOf(state) : null;
      if (view) setDelivery((prev) => (sameDelivery(prev, view) ? prev : view));
      if (state) setMeetingId(heldMeetingOf(state));
      else if (!recording) setMeetingId(null);
      if (!recording && !view?.undelivered && !view?.finalizing) {
        finalizingFlag.set(false);
        finalizeFailedFlag.set(false);
        finalizeSignInFailedFlag.set(false);
      }
      if (paused !== mirror.current.isPaused) {
        console.log("Pause state changed, synchronizing...");
        setPaused(paused);
        changed = true;
      }
      setKnown(true);
      return changed;
    },
    [setRecording, setPaused],
  );

  const checkRecordingState = useCallback(async () => {
    if (!desktop) return;
    const now = Date.now();
    if (sync.current.inFlight || now - sync.current.lastStart < kSyncSpacingMs) return;
    sync.current.inFlight = true;
    sync.current.lastStart = now;
    try {
      const [recording, paused, state] = await callAll(kStateChecks);
      if (!mounted.current) return;
      noteStateRef.current(state);
      if (takeState(recording, paused, state)) await call("update_overlay_visibility");
    } catch (error) {
      console.error("Failed to check recording state:", error);
    } finally {
      sync.current.inFlight = false;
    }
  }, [desktop, takeState]);

  const reportState = useCallback(
    (answer: ReportedRecordingState) => {
      if (!desktop || !mounted.current) return;
      sync.current.reported = Date.now();
      const whole = typeof answer.finalization_failed === "boolean";
      if (whole) noteStateRef.current(answer);
      if (!takeState(answer.is_recording === true, answer.is_paused === true, whole ? answer : null)) return;
      call("update_overlay_visibility").catch((error) => console.error("Failed to check recording state:", error));
    },
    [desktop, takeState],
  );

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Synchronisation at mount and every 2 s while the window shows; a hidden window catches up
  // as soon as it is shown again (events still synchronise it while hidden). A period in which
  // a page reported the state counts as synchronised.
  useVisibleInterval(
    () => {
      if (Date.now() - sync.current.reported < kSyncIntervalMs) return;
      void checkRecordingState();
    },
    kSyncIntervalMs,
    desktop,
  );

  // The lasting warnings. A refusal replaces the warning on screen with the latest seconds; the
  // memory-only warning shows once each time chunks begin to be held in memory only.
  const memoryWarned = useRef(false);
  const warnRefused = useCallback(
    (seconds: number) => {
      if (!warns) return;
      toast.notify({
        type: "warning",
        id: kAudioRefusedToastId,
        duration: 0,
        title: tRef.current("recording.audioRefused.title"),
        message: tRef.current("recording.audioRefused.message", { seconds: formatSeconds(seconds, localeRef.current) }),
      });
    },
    [toast, warns],
  );
  const lostWarned = useRef(0);
  const diskWarned = useRef(false);
  const stallWarned = useRef<string | null>(null);
  const warnDelivery = useCallback(
    (state: Partial<RecordingStateInfo> | null | undefined) => {
      if (!state || !warns) return;
      const tr = tRef.current;
      const format = (seconds: unknown) => formatSeconds(typeof seconds === "number" ? seconds : 0, localeRef.current);
      // Audio lost on this computer: told again only when more is lost.
      const lost = typeof state.lost_seconds === "number" ? state.lost_seconds : 0;
      if (lost > lostWarned.current) {
        toast.notify({ type: "warning", id: kAudioLostToastId, duration: 0, title: tr("recording.lost.title"), message: tr("recording.lost.message", { seconds: format(lost) }) });
      }
      if (typeof state.lost_seconds === "number") lostWarned.current = lost;
      // A write that failed: told at once, also before any audio is held in memory only.
      if (state.disk_write_failed === true && !diskWarned.current) {
        diskWarned.current = true;
        toast.notify({ type: "warning", id: kDiskFullToastId, duration: 0, title: tr("recording.diskFull.title"), message: tr("recording.diskFull.message") });
      } else if (state.disk_write_failed === false) {
        diskWarned.current = false;
      }
      // A stalled delivery: its cause and the seconds that wait, kept up to date while it lasts.
      const view = deliveryOf(state);
      if (view.stall && view.waitingSeconds > 0) {
        const key = `${view.stall}:${view.waitingSeconds}`;
        if (stallWarned.current !== key) {
          stallWarned.current = key;
          const message = view.stall === "sign_in" ? "recording.stall.signIn" : view.stall === "refused" ? "recording.stall.refused" : "recording.stall.offline";
          toast.notify({ type: "warning", id: kDeliveryStallToastId, duration: 0, title: tr("recording.stall.title"), message: tr(message, { seconds: format(view.waitingSeconds) }) });
        }
      } else if (stallWarned.current !== null && typeof state.waiting_seconds === "number") {
        stallWarned.current = null;
        toast.dismiss(kDeliveryStallToastId);
      }
    },
    [toast, warns],
  );
  const noteState = useCallback(
    (state: Partial<RecordingStateInfo> | null | undefined) => {
      if (!warns) return;
      warnDelivery(state);
      const chunks = state?.memory_only_chunks;
      if (typeof chunks !== "number" || chunks <= 0) {
        if (typeof chunks === "number") memoryWarned.current = false;
        return;
      }
      if (memoryWarned.current) return;
      memoryWarned.current = true;
      const seconds = typeof state?.memory_only_seconds === "number" ? state.memory_only_seconds : 0;
      toast.notify({
        type: "warning",
        id: kMemoryOnlyToastId,
        duration: 0,
        title: tRef.current("recording.memoryOnly.title"),
        message: tRef.current("recording.memoryOnly.message", { seconds: formatSeconds(seconds, localeRef.current) }),
      });
    },
    [toast, warns, warnDelivery],
  );
  noteStateRef.current = noteState;

  // Event reactions.
  useEffect(() => {
    if (!desktop) return;
    let alive = true;
    const sessionChange = (name: string) => (payload: unknown) => {
      console.log(`${name}:`, payload);
      invalidateMeetingLists(queryClient);
      void checkRecordingState();
    };
    const onResolved = async (payload: { cleanup?: string; transcription_id?: string | null }) => {
      invalidateMeetingLists(queryClient);
      // The resolution must be judged on fresh state, so the spacing of syncs is lifted here.
      sync.current.lastStart = Number.NEGATIVE_INFINITY;
      await checkRecordingState();
      if (payload?.cleanup === "retry_available") {
        console.log("Capture failure left a retryable finalize state - leaving it for the user to retry");
        return;
      }
      try {
        if (!alive || !(await call("is_recording"))) return;
        const state = await call("get_recording_state");
        const id = payload?.transcription_id;
        if (typeof id === "string" && id !== "" && id === state.transcription_id) {
          console.warn("Recording state still stuck after capture failure - forcing reset");
          await call("reset_recording_state");
          sync.current.lastStart = Number.NEGATIVE_INFINITY;
          await checkRecordingState();
        } else {
          console.log("A different recording session is active - skipping capture-failure reset");
        }
      } catch (error) {
        console.error("Failed to verify/reset recording state after capture failure:", error);
      }
    };
    const tag = "Failed to setup recording event listeners:";
    const removers = [
      subscribe("transcription-session-started", sessionChange("Transcription session started"), tag),
      subscribe("recording-finalized", sessionChange("Recording finalized"), tag),
      subscribe("recording-discarded", sessionChange("Recording discarded"), tag),
      subscribe(
        "capture-failure",
        (payload) => {
          console.error("Capture failure reported by backend:", payload);
          void checkRecordingState();
        },
        tag,
      ),
      subscribe("capture-failure-resolved", (payload) => void onResolved(payload), tag),
      subscribe(
        "recording-audio-refused",
        (payload) => {
          const seconds = payload?.refused_seconds;
          if (typeof seconds !== "number" || !(seconds > 0)) return;
          warnRefused(seconds);
        },
        tag,
      ),
    ];
    return () => {
      alive = false;
      for (const remove of removers) remove();
    };
  }, [desktop, checkRecordingState, queryClient, warnRefused]);

  const guard = useCallback((): boolean => {
    if (shell) return true;
    toast.notify({ type: "warning", title: tRef.current("recording.error.title"), message: tRef.current("recording.error.desktopOnly") });
    return false;
  }, [shell, toast]);

  const startRecording = useCallback(async () => {
    if (!guard()) return;
    console.log("Starting recording...");
    // What ran before this start: a failed start must never discard a recording it did not open.
    let before: { running: boolean; id: string | null } = { running: false, id: null };
    try {
      const state = await call("get_recording_state");
      before = { running: state.is_recording, id: state.transcription_id };
    } catch {
      // unknown: treated as nothing running
    }
    try {
      await call("start_recording");
    } catch (failure) {
      console.error("Failed to start recording:", failure);
      try {
        if (await call("is_recording")) {
          const state = await call("get_recording_state");
          if (before.running && state.transcription_id === before.id) {
            console.log("The running recording was not opened by this start - leaving it alone");
          } else {
            console.warn("Backend recording state is stuck, calling discard to clean up...");
            await call("discard_recording");
            console.log("Backend state cleaned up successfully");
          }
        }
      } catch (cleanupError) {
        console.error("Failed to cleanup backend state:", cleanupError);
      }
      setRecording(false);
      setPaused(false);
      throw failure;
    }
    setRecording(true);
    setPaused(false);
    // The recording runs: a failure to place or show the overlay is not a failed start.
    try {
      await call("set_overlay_to_default_position");
      await call("update_overlay_visibility");
    } catch (error) {
      console.warn("Recording started, but the overlay could not be shown:", error);
    }
    console.log("Recording started successfully");
  }, [guard, setRecording, setPaused]);

  const stopRecording = useCallback(async () => {
    if (!guard()) return;
    console.log("Stopping recording...");
    try {
      await stopDesktopRecording();
      console.log("Recording stopped successfully");
      finalizingFlag.set(false);
      finalizeFailedFlag.set(false);
      finalizeSignInFailedFlag.set(false);
      setRecording(false);
      setPaused(false);
      setDelivery(kNoDelivery);
      setMeetingId(null);
    } catch (error) {
      console.error("Failed to stop recording:", error);
      finalizeSignInFailedFlag.set(isSignInRefusal(error));
      finalizeFailedFlag.set(true);
      setRecording(false);
      setPaused(false);
      // Nothing is captured now and the audio waits here: shown so until the state is read back.
      setDelivery((prev) => ({ ...prev, finalizing: false, undelivered: true }));
      // A failed finalize leaves the recording with the native side: read it back at once, so
      // that the views say so instead of showing "ready" until the next synchronisation.
      sync.current.lastStart = Number.NEGATIVE_INFINITY;
      void checkRecordingState();
      throw error;
    }
    // What the stop leaves behind: seconds the service refused, chunks held in memory only.
    try {
      const state = await call("get_recording_state");
      if (typeof state?.refused_seconds === "number" && state.refused_seconds > 0) warnRefused(state.refused_seconds);
      noteState(state);
    } catch (error) {
      console.warn("Could not read the recording state after the stop:", error);
    }
  }, [guard, setRecording, setPaused, warnRefused, noteState, checkRecordingState]);
  const pauseRecording = useCallback(async () => {
    if (!guard()) return;
    console.log("Pausing...");
    try {
      await call("pause_recording");
      setPaused(true);
      await call("update_overlay_visibility");
    } catch (error) {
      console.error("Failed to pause:", error);
      setPaused(false);
      throw error;
    }
  }, [guard, setPaused]);

  const resumeRecording = useCallback(async () => {
    if (!guard()) return;
    console.log("Resuming...");
    try {
      await call("resume_recording");
      setPaused(false);
      await call("update_overlay_visibility");
    } catch (error) {
      console.error("Failed to resume:", error);
      setPaused(true);
      throw error;
    }
  }, [guard, setPaused]);

  const discardRecording = useCallback(async () => {
    if (!guard()) return;
    console.log("Discarding recording...");
    try {
      const state = await call("get_recording_state");
      const discardedId = state.transcription_id;
      await call("discard_recording");
      setRecording(false);
      setPaused(false);
      setMeetingId(null);
      await call("update_overlay_visibility");
      const query = new URLSearchParams(window.location.search);
      if (isMeetingPagePath(window.location.pathname) && discardedId !== null && query.get("id") === discardedId) {
        window.history.back();
      }
    } catch (error) {
      console.error("Failed to discard recording:", error);
      throw error;
    }
  }, [guard, setRecording, setPaused]);

  // Remote-finalize watch: while recording, every 5 s while the window shows (and at once when it
  // is shown again), ask whether this recording's own meeting was finalized from another device;
  // if so, stop here too.
  const stopRef = useRef(stopRecording);
  stopRef.current = stopRecording;
  const watch = useRef({ alive: false, stopping: false });
  useEffect(() => {
    if (!desktop || !isRecording) return;
    const current = { alive: true, stopping: false };
    watch.current = current;
    return () => {
      current.alive = false;
      current.stopping = false;
    };
  }, [desktop, isRecording]);
  const checkRemoteFinalize = useCallback(async () => {
    const current = watch.current;
    if (!current.alive || current.stopping || remoteStopRunning) return;
    let id: string | null;
    try {
      const state = await call("get_recording_state");
      noteState(state);
      id = state.transcription_id;
    } catch {
      return;
    }
    if (!id || !current.alive) return;
    let status: MeetingStatus;
    try {
      status = await apiRequest<MeetingStatus>("GET", `/api/meetings/${encodeURIComponent(id)}/status/`);
    } catch {
      return;
    }
    if (!current.alive || current.stopping || !isFinishedStatus(status)) return;
    if (status.id !== undefined && String(status.id) !== id) return;
    // The answer must still be about the recording that runs now.
    try {
      const now = await call("get_recording_state");
      if (!now.is_recording || now.transcription_id !== id) return;
    } catch {
      return;
    }
    if (remoteStopRunning) return;
    current.stopping = true;
    remoteStopRunning = true;
    toast.notify({
      type: "success",
      title: tRef.current("recording.finalizedElsewhere.title"),
      message: tRef.current("recording.finalizedElsewhere.message"),
      id: kFinalizedElsewhereToastId,
    });
    try {
      await stopRef.current();
    } catch (error) {
      console.error("Failed to stop recording after remote finalize:", error);
    } finally {
      current.stopping = false;
      remoteStopRunning = false;
    }
  }, [toast, noteState]);
  useVisibleInterval(() => void checkRemoteFinalize(), kRemoteFinalizeCheckMs, desktop && isRecording, { atStart: false });

  const api = useMemo(
    () => ({ isRecording, isPaused, delivery, meetingId, clock, startRecording, stopRecording, pauseRecording, resumeRecording, discardRecording, checkRecordingState }),
    [isRecording, isPaused, delivery, meetingId, clock, startRecording, stopRecording, pauseRecording, resumeRecording, discardRecording, checkRecordingState],
  );
  return useMemo(() => ({ api, reportState }), [api, reportState]);
}


// Seconds as the warnings show them: one decimal, written the way the page's language writes
// numbers ("60.0" in English, "60,0" in Danish), without grouping ("1234.5").
export function formatSeconds(seconds: number, locale: string): string {
  const format = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });
  return format.format(Math.round(seconds * 10) / 10);
}
