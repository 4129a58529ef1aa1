// The microphone picker: a drop-down button whose icon doubles as the level meter.
import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check, ChevronDown, Mic } from "lucide-react";
import { useState } from "react";
import { cx } from "../ui/cx";
import { meterPercent, micDisplayName, useMicDevices, useMicLevel } from "./useMicDevices";
import { useT } from "../i18n/LocaleProvider";

export interface MicSelectorProps {
  isRecording: boolean;
  isPaused?: boolean;
  dropdownDirection?: "up" | "down";
  iconOnly?: boolean;
}

// The microphone icon with its orange copy clipped to the lower k percent, drawn in steps of one
// pixel of the 20 px icon (5 %). The clip follows each level at once: an eased transition
// restarted by every "mic-level" (up to 30 a second) would keep the window repainting at display
// rate for the whole recording, and a level that moves less than a pixel changes nothing.
// Only the meter follows the level, and it renders again only when its step changes: the
// picker around it (the menu and its items) stays as it is.
function meterStep(level: number): number {
  return Math.round(meterPercent(level, false) / 5) * 5;
}

export function MicMeter({ active, paused }: { active: boolean; paused: boolean }) {
  const step = useMicLevel(active, meterStep);
  const k = paused ? 0 : step;
  return (
    <span className="relative inline-block size-5" data-testid="mic-meter" data-level={k.toFixed(1)}>
      <Mic className="absolute inset-0 size-5 text-neutral-400" aria-hidden="true" />
      <Mic className="absolute inset-0 size-5 text-brand" aria-hidden="true" style={{ clipPath: `inset(${100 - k}% 0 0 0)` }} />
    </span>
  );
}

export function MicSelector({ isRecording, isPaused = false, dropdownDirection = "up", iconOnly = false }: MicSelectorProps) {
  const mics = useMicDevices(isRecording);
  const t = useT();
  const [open, setOpen] = useState(false);
  const text = mics.isSwitching ? t("mic.switching") : mics.displayName || t("mic.systemDefault");
  const empty = mics.devices.length === 0;
  const disabled = mics.isSwitching || empty;

  const onOpenChange = (next: boolean) => {
    if (next && !open) void mics.refreshDevices();
    setOpen(next);
  };
  // A choice closes the menu here: the switch disables the button at once, so the menu's own
  // close would find it closed already and leave it to open again once the switch is done.
  const choose = (entry: string | null) => {
    setOpen(false);
    void mics.switchMic(entry);
  };

  const item = "relative flex cursor-pointer items-center gap-2 rounded-md py-1.5 pr-8 pl-2 text-sm text-ink outline-none select-none data-[highlighted]:bg-raised";
  return (
    <Menu.Root open={open && !disabled} onOpenChange={onOpenChange} modal={false}>
      <Menu.Trigger
        disabled={disabled}
        title={iconOnly ? text : undefined}
        aria-label={iconOnly ? t("mic.label", { name: text }) : undefined}
        className="inline-flex h-9 items-center gap-2 rounded-lg border border-line bg-surface px-2.5 text-sm text-ink hover:bg-raised disabled:cursor-not-allowed disabled:opacity-60"
      >
        <MicMeter active={isRecording} paused={isPaused} />
        {iconOnly ? null : <span className="max-w-[180px] truncate">{text}</span>}
        {!iconOnly && !empty ? <ChevronDown className="size-4 text-muted" aria-hidden="true" /> : null}
      </Menu.Trigger>
      <Menu.Portal>
        <Menu.Content
          side={dropdownDirection === "down" ? "bottom" : "top"}
          align="start"
          sideOffset={6}
          className="z-50 min-w-56 rounded-lg border border-line bg-surface p-1 shadow-lg"
        >
          <Menu.Item className={item} onSelect={() => choose(null)}>
            {mics.defaultMicName ? t("mic.systemDefaultNamed", { name: mics.defaultMicName }) : t("mic.systemDefault")}
            {mics.selectedMic === null ? <Check className="absolute right-2 size-4 text-brand" aria-label={t("common.selected")} /> : null}
          </Menu.Item>
          {mics.devices.map((entry) => (
            <Menu.Item key={entry} className={cx(item)} onSelect={() => choose(entry)}>
              {micDisplayName(entry)}
              {mics.selectedMic === entry ? <Check className="absolute right-2 size-4 text-brand" aria-label={t("common.selected")} /> : null}
            </Menu.Item>
          ))}
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}
