// The overlay window's page: a 50 × 100 pill that shows whether a recording runs and brings the
// main window back. The pill is the window's drag region; the native side decides when the
// window shows and where.
import { useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { usePageVisible, useSecondTick } from "../lib/pageVisibility";
import { call, type RecordingStateInfo } from "../platform/commands";
import { useRecordingStateReport } from "../recording/useRecording";
import { useDocumentStyle } from "./transparentDocument";
import { useT } from "../i18n/LocaleProvider";


type OverlayState = Pick<RecordingStateInfo, "is_recording" | "is_paused">;

// The four states the pill can show, made once: a poll that finds the state it shows keeps the
// same object and asks React for nothing.
const kStates: readonly OverlayState[] = [
  { is_recording: false, is_paused: false },
  { is_recording: false, is_paused: true },
  { is_recording: true, is_paused: false },
  { is_recording: true, is_paused: true },
].map((state) => Object.freeze(state));

// A capture that stopped (the sound system gone, the streams being reopened) shows as the pause
// does: the pill does not pulse while nothing is captured.
function stateOf(answer: Partial<RecordingStateInfo> | null | undefined): OverlayState {
  const held = answer?.is_paused === true || answer?.capture_interrupted === true;
  return kStates[(answer?.is_recording === true ? 2 : 0) + (held ? 1 : 0)];
}

function logPollFailure(error: unknown): void {
  console.error("Failed to get recording state:", error);
}

// Polls "get_recording_state" at once and then at each second of the page's tick while the
// window shows (so the poll and the mark's blink make one task a second, not two at their own
// phases); a hidden overlay stops and asks again as soon as it is shown. A failed poll keeps the
// previous state.
// Each answer also goes to the window's recording store, which then asks the native side
// nothing itself while the polls answer. The poll runs every second for hours: apart from the
// command and its answer it allocates nothing (its handlers are made once per mount).
export function useOverlayRecordingState(): OverlayState {
  const [state, setState] = useState<OverlayState>(kStates[0]);
  const report = useRecordingStateReport();
  const poll = useRef<{ alive: boolean; shown: OverlayState; report: typeof report; run: () => void } | null>(null);
  if (poll.current === null) {
    const current = {
      alive: true,
      shown: kStates[0],
      report,
      run: () => void call("get_recording_state").then(take, logPollFailure),
    };
    const take = (answer: RecordingStateInfo) => {
      if (current.alive) current.report(answer);
      const next = stateOf(answer);
      if (!current.alive || next === current.shown) return;
      current.shown = next;
      setState(next);
    };
    poll.current = current;
  }
  const current = poll.current;
  current.report = report;
  useEffect(() => {
    current.alive = true;
    return () => {
      current.alive = false;
    };
  }, [current]);
  const visible = usePageVisible();
  useEffect(() => {
    if (visible) current.run();
  }, [current, visible]);
  useSecondTick(current.run);
  return state;
}

// The recording mark's blink: full and dim in turn at each second of the page's tick while
// `active` and the window shows, beginning with full. The step changes the element's class
// itself, so the overlay, on screen for the whole recording, renders nothing once a second.
function useLogoBlink(logo: RefObject<HTMLImageElement | null>, active: boolean): void {
  const visible = usePageVisible();
  useEffect(() => {
    if (active && visible) logo.current?.classList.remove(kDimClass);
  }, [logo, active, visible]);
  useSecondTick(() => logo.current?.classList.toggle(kDimClass), active);
}

const kDimClass = "pellix-pulse-dim";

// The route's layout: a transparent document and the container the window's styles key on.
export function OverlayLayout({ children }: { children: ReactNode }) {
  useDocumentStyle({ background: true });
  return <div data-overlay-window="">{children}</div>;
}

export function OverlayPage() {
  const { is_recording, is_paused } = useOverlayRecordingState();
  const t = useT();
  const [overPill, setOverPill] = useState(false);
  const [overLogo, setOverLogo] = useState(false);
  const [pressed, setPressed] = useState(false);
  const active = is_recording && !is_paused;
  const logo = useRef<HTMLImageElement>(null);
  useLogoBlink(logo, active);

  useEffect(() => {
    console.log("Overlay component mounted");
  }, []);
  useDocumentStyle({ overflow: "html-and-body", htmlSpacing: true, bodySpacing: true });

  useEffect(() => {
    if (!pressed) return;
    const release = () => setPressed(false);
    window.addEventListener("mouseup", release);
    window.addEventListener("blur", release);
    return () => {
      window.removeEventListener("mouseup", release);
      window.removeEventListener("blur", release);
    };
  }, [pressed]);

  const openMain = () => {
    console.log("Recording logo clicked - showing main window");
    call("show_main_window").catch((error) => console.error("Failed to show main window:", error));
  };

  return (
    <div
      data-pellix-drag-region=""
      data-testid="overlay-pill"
      className="pellix-overlay-pill"
      onMouseEnter={() => setOverPill(true)}
      onMouseLeave={() => setOverPill(false)}
      onMouseDown={() => setPressed(true)}
      style={{
        position: "fixed",
        top: 0,
        left: 0,
        width: 50,
        height: 100,
        boxSizing: "border-box",
        background: "#f6f6f6",
        border: "1px solid rgba(0, 0, 0, 0.1)",
        borderRadius: 25,
        padding: "20px 8px",
        display: "flex",
        flexDirection: "column",
        alignItems: "center",
        justifyContent: "space-between",
        userSelect: "none",
        WebkitUserSelect: "none",
        cursor: pressed ? "grabbing" : "grab",
      }}
    >
      <img
        ref={logo}
        src={active ? "/pellix-logo-indicator-active.svg" : "/pellix-logo-indicator-paused.svg"}
        alt={t("overlay.logo")}
        data-state={active ? "active" : "paused"}
        width={20}
        height={20}
        draggable={false}
        onClick={openMain}
        onMouseEnter={() => setOverLogo(true)}
        onMouseLeave={() => setOverLogo(false)}
        className={active ? "pellix-overlay-pulse" : undefined}
        style={{
          width: 20,
          height: 20,
          flexShrink: 0,
          cursor: "pointer",
          transform: overLogo ? "scale(1.1)" : "scale(1)",
          transition: "transform 0.2s",
        }}
      />
      <img
        src="/drag.svg"
        alt={t("overlay.dragHandle")}
        data-pellix-drag-region=""
        width={25}
        height={25}
        draggable={false}
        style={{
          width: 25,
          height: 25,
          marginTop: 10,
          flexShrink: 0,
          opacity: overPill ? 0.8 : 0.5,
          transition: "opacity 0.2s",
          cursor: "inherit",
        }}
      />
    </div>
  );
}
