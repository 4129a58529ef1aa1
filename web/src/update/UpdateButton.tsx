// The update button of the main navigation bar: finds a newer package every hour, downloads it
// in the background and offers to install it and restart — never while a recording runs.
import { Download, RotateCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useT } from "../i18n/LocaleProvider";
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";
import { check, type Update } from "../platform/updater";
import { useRecording } from "../recording/useRecording";
import { Button } from "../ui/Button";

export type UpdateButtonState = "idle" | "downloading" | "ready" | "manual" | "installing";
export const kUpdateCheckIntervalMs = 3_600_000;

export function UpdateButton() {
  const [desktop] = useState(isDesktopShell);
  return desktop ? <ShellUpdateButton /> : null;
}

function closeQuietly(update: Update | null, message: string) {
  if (!update) return Promise.resolve();
  return update.close().catch((error) => console.error(message, error));
}

function ShellUpdateButton() {
  const t = useT();
  const { isRecording } = useRecording();
  const [state, setStateValue] = useState<UpdateButtonState>("idle");
  const [offered, setOffered] = useState<Update | null>(null);
  const stateRef = useRef<UpdateButtonState>("idle");
  const current = useRef<Update | null>(null);
  const unmounted = useRef(false);
  const setState = (next: UpdateButtonState) => {
    stateRef.current = next;
    if (!unmounted.current) setStateValue(next);
  };

  const runCheck = useCallback(async () => {
    if (stateRef.current !== "idle" && stateRef.current !== "manual") return;
    let found: Update | null;
    try {
      found = await check();
    } catch (error) {
      // Not forwarded to the program's log: its start-up check reports a failing check once
      // per start, and a check that fails (no network) is tried again within the hour.
      console.info("[UpdateButton] Failed to check for updates:", error);
      return;
    }
    if (!found) return;
    const previous = current.current;
    current.current = found;
    if (unmounted.current) {
      current.current = null;
      await closeQuietly(found, "[UpdateButton] Failed to close update resource:");
      await closeQuietly(previous, "[UpdateButton] Failed to close update resource:");
      return;
    }
    if (previous && previous !== found) {
      await closeQuietly(previous, "[UpdateButton] Failed to close update resource:");
      if (unmounted.current) return;
    }
    setOffered(found);
    setState("downloading");
    try {
      await found.download();
      setState("ready");
    } catch (error) {
      console.error("[UpdateButton] Background download failed:", error);
      setState("manual");
    }
  }, []);

  useEffect(() => {
    unmounted.current = false;
    void runCheck();
    const timer = setInterval(() => void runCheck(), kUpdateCheckIntervalMs);
    return () => {
      clearInterval(timer);
      unmounted.current = true;
      const held = current.current;
      current.current = null;
      void closeQuietly(held, "[UpdateButton] Failed to close update resource on unmount:");
    };
  }, [runCheck]);

  const onClick = async () => {
    const update = offered;
    if (!update || isRecording) return;
    const before = stateRef.current;
    setState("installing");
    let installed = false;
    try {
      if (before === "ready") await update.install();
      else await update.downloadAndInstall();
      installed = true;
      if (await call("is_recording")) {
        console.warn("[UpdateButton] Recording started during update; deferring restart");
        setState("manual");
        return;
      }
      await call("restart_after_update");
    } catch (error) {
      console.error("[UpdateButton] Failed to install update:", error);
      setState(installed ? "manual" : before);
    }
  };

  if (!offered || isRecording || state === "idle" || state === "downloading") return null;
  const label = state === "installing" ? t("update.buttonInstalling") : state === "ready" ? t("update.buttonReady") : t("update.buttonManual");
  const Icon = state === "manual" ? RotateCw : Download;
  return (
    <Button size="sm" variant="outline" onClick={() => void onClick()} disabled={state === "installing"} icon={<Icon className="size-4" aria-hidden="true" />}>
      {label}
    </Button>
  );
}
