// The recording controls of the main window's top bar: start, pause/resume, finalize, discard,
// the meeting's sharing and the microphone picker.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, Loader2, Lock, Pause, Play, Square, Trash2, Users } from "lucide-react";
import { useRef, useState } from "react";
import { apiRequest } from "../auth/apiClient";
import { call } from "../platform/commands";
import { Button } from "../ui/Button";
import { useT } from "../i18n/LocaleProvider";
import type { MessageKey } from "../i18n/messages/en";
import { discardingFlag, finalizingFlag, useFlag } from "./flags";
import { MicSelector } from "./MicSelector";
import { useRecording } from "./useRecording";

type Action = "starting" | "pausing" | "resuming" | "finalizing" | "discarding";

export type GeneralAccess = "restricted" | "organization";

const kAccessChoices: Array<{ value: GeneralAccess; label: MessageKey; Icon: typeof Lock }> = [
  { value: "restricted", label: "recording.access.restricted", Icon: Lock },
  { value: "organization", label: "recording.access.organization", Icon: Users },
];

// The sharing of the meeting being recorded, as its owner; no link sharing while recording.
export function MeetingGeneralAccessDropdown({
  value,
  onChange,
  iconOnly = false,
}: {
  value: GeneralAccess;
  onChange: (access: GeneralAccess) => void;
  iconOnly?: boolean;
}) {
  const t = useT();
  const current = kAccessChoices.find((c) => c.value === value) ?? kAccessChoices[0];
  const currentLabel = t(current.label);
  const item = "relative flex cursor-pointer items-center gap-2 rounded-md py-1.5 pr-8 pl-2 text-sm text-ink outline-none select-none data-[highlighted]:bg-raised";
  return (
    <Menu.Root modal={false}>
      <Menu.Trigger
        aria-label={t("recording.access.sharing", { access: currentLabel })}
        title={currentLabel}
        className="inline-flex h-9 items-center gap-2 rounded-lg border border-line bg-surface px-2.5 text-sm text-ink hover:bg-raised"
      >
        <current.Icon className="size-4 text-muted" aria-hidden="true" />
        {iconOnly ? null : <span className="max-w-[160px] truncate">{currentLabel}</span>}
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content align="end" sideOffset={6} className="z-50 min-w-56 rounded-lg border border-line bg-surface p-1 shadow-lg">
          {kAccessChoices.map((c) => (
            <Menu.Item key={c.value} className={item} onSelect={() => onChange(c.value)}>
              <c.Icon className="size-4 text-muted" aria-hidden="true" />
              {t(c.label)}
              {c.value === value ? <Check className="absolute right-2 size-4 text-brand" aria-label={t("common.selected")} /> : null}
            </Menu.Item>
          ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

export function RecordingNavbarControls({ iconOnly = false }: { iconOnly?: boolean }) {
  const recording = useRecording();
  const t = useT();
  const [busy, setBusy] = useState<Record<Action, boolean>>({
    starting: false,
    pausing: false,
    resuming: false,
    finalizing: false,
    discarding: false,
  });
  const running = useRef(new Set<Action>());
  // A stop of this page, or one asked for anywhere else (tray, shortcut, a capture failure).
  const finalizing = useFlag(finalizingFlag) || recording.delivery.finalizing;
  const discarding = useFlag(discardingFlag);
  // After a failed finalize nothing is captured and the audio waits for another Finalize:
  // neither starting nor pausing means anything then.
  const finalizeFailed = recording.delivery.undelivered && !finalizing;
  // The recording exists for the user: it captures, its stop runs, or it waits for Finalize.
  const active = recording.isRecording || finalizing || finalizeFailed;
  const capturing = recording.isRecording && !finalizing;
  const [access, setAccess] = useState<GeneralAccess>("restricted");

  const state = {
    ...busy,
    finalizing: busy.finalizing || finalizing,
    discarding: busy.discarding || discarding,
  };
  const anyBusy = Object.values(state).some(Boolean);

  const run = async (action: Action, body: () => Promise<void>, failure: string) => {
    if (running.current.has(action) || anyBusy) return;
    running.current.add(action);
    setBusy((b) => ({ ...b, [action]: true }));
    try {
      await body();
    } catch (error) {
      console.error(failure, error);
    } finally {
      running.current.delete(action);
      setBusy((b) => ({ ...b, [action]: false }));
    }
  };

  const start = () => run("starting", recording.startRecording, "Failed to start recording:");
  const pause = () => run("pausing", recording.pauseRecording, "Failed to pause recording:");
  const resume = () => run("resuming", recording.resumeRecording, "Failed to resume recording:");
  const finalize = () =>
    run(
      "finalizing",
      async () => {
        finalizingFlag.set(true);
        try {
          await recording.stopRecording();
        } catch (error) {
          finalizingFlag.set(false);
          throw error;
        }
      },
      "Failed to finalize recording:",
    );
  const discard = () => run("discarding", recording.discardRecording, "Failed to discard recording:");

  const changeAccess = async (next: GeneralAccess) => {
    setAccess(next);
    try {
      const { transcription_id: id } = await call("get_recording_state");
      if (!id) return;
      await apiRequest("PATCH", `/api/meetings/${encodeURIComponent(id)}/share/`, { general_access: next, teamspace_id: null });
    } catch (error) {
      console.warn("Could not persist general_access during recording:", error);
    }
  };

  const label = (text: string) => (iconOnly ? <span className="sr-only">{text}</span> : text);
  const spin = <Loader2 className="size-4 animate-spin" aria-hidden="true" />;
  const size = "sm" as const;

  let main;
  if (!active) {
    const text = state.starting ? t("recording.starting") : t("recording.start");
    main = (
      <Button size={size} onClick={start} disabled={anyBusy} title={iconOnly ? text : undefined} icon={state.starting ? spin : <Play className="size-4" aria-hidden="true" />}>
        {label(text)}
      </Button>
    );
  } else if (!recording.isPaused) {
    const text = state.pausing ? t("recording.pausing") : t("recording.pause");
    main = (
      <Button size={size} variant="outline" onClick={pause} disabled={anyBusy} title={iconOnly ? text : undefined} icon={state.pausing ? spin : <Pause className="size-4" aria-hidden="true" />}>
        {label(text)}
      </Button>
    );
  } else {
    const text = state.resuming ? t("recording.resuming") : t("recording.resume");
    main = (
      <Button size={size} variant="outline" onClick={resume} disabled={anyBusy} title={iconOnly ? text : undefined} icon={state.resuming ? spin : <Play className="size-4" aria-hidden="true" />}>
        {label(text)}
      </Button>
    );
  }

  const finalizeText = state.finalizing ? t("recording.finalizing") : finalizeFailed ? t("recording.finalizeAgain") : t("recording.finalize");
  const discardText = state.discarding ? t("recording.discarding") : t("recording.discard");
  return (
    <div className="flex items-center gap-2" data-testid="recording-controls">
      {capturing ? (
        <>
          <MeetingGeneralAccessDropdown value={access} onChange={(a) => void changeAccess(a)} iconOnly={iconOnly} />
          <MicSelector isRecording={recording.isRecording} isPaused={recording.isPaused} dropdownDirection="down" iconOnly />
        </>
      ) : null}
      {finalizeFailed || (active && !capturing) ? null : main}
      {active ? (
        <>
          <Button size={size} onClick={finalize} disabled={anyBusy} title={iconOnly ? finalizeText : undefined} icon={state.finalizing ? spin : <Square className="size-4" aria-hidden="true" />}>
            {label(finalizeText)}
          </Button>
          <span className="mx-1 h-5 w-px bg-line" aria-hidden="true" />
          <Button size={size} variant="ghost" className="text-muted hover:text-error" onClick={discard} disabled={anyBusy} title={iconOnly ? discardText : undefined} icon={state.discarding ? spin : <Trash2 className="size-4" aria-hidden="true" />}>
            {label(discardText)}
          </Button>
        </>
      ) : null}
    </div>
  );
}
