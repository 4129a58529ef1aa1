// Recording problems reported by the native side, as toasts of the main window.
import { useEffect } from "react";
import { useToast } from "../lib/toasts";
import { isMainWindow } from "../lib/windows";
import { isDesktopShell } from "../platform/bridge";
import { subscribe } from "../platform/commands";
import { useT } from "../i18n/LocaleProvider";

export const kSilenceToastId = "recording-silence-warning";
export const kCaptureFailureToastId = "capture-failure";
export const kCaptureDegradedToastId = "capture-degraded";
export const kCaptureToastMs = 12000;

export function captureFailureMessageKey(payload: { stage?: string; action?: string } | null): "notice.captureFailure.midRecording" | "notice.captureFailure.atStart" {
  return payload?.action === "finalizing" || payload?.stage === "mid" ? "notice.captureFailure.midRecording" : "notice.captureFailure.atStart";
}

export function useRecordingNotifications(): void {
  const toast = useToast();
  const t = useT();
  useEffect(() => {
    if (!isDesktopShell() || !isMainWindow()) return;
    const tag = "Failed to setup recording notification listeners:";
    const dismissSilence = () => toast.dismiss(kSilenceToastId);
    const removers = [
      subscribe(
        "recording-silence-warning",
        () => {
          console.warn("Recording silence warning: no significant audio captured");
          toast.notify({
            type: "warning",
            id: kSilenceToastId,
            title: t("notice.silence.title"),
            message: t("notice.silence.message"),
            duration: 0,
          });
        },
        tag,
      ),
      subscribe(
        "recording-silence-recovered",
        () => {
          console.log("Recording silence recovered: significant audio resumed");
          dismissSilence();
        },
        tag,
      ),
      subscribe("recording-finalized", dismissSilence, tag),
      subscribe("recording-discarded", dismissSilence, tag),
      subscribe("transcription-session-started", dismissSilence, tag),
      subscribe(
        "capture-failure",
        (payload) => {
          console.error("Capture failure reported by backend:", payload);
          toast.notify({
            type: "warning",
            id: kCaptureFailureToastId,
            title: t("notice.captureFailure.title"),
            message: t(captureFailureMessageKey(payload)),
            duration: kCaptureToastMs,
          });
        },
        tag,
      ),
      subscribe(
        "capture-degraded",
        (payload) => {
          console.warn("Capture degraded reported by backend:", payload);
          toast.notify({
            type: "warning",
            id: kCaptureDegradedToastId,
            title: t("notice.degraded.title"),
            message: t(payload?.source === "system" ? "notice.degraded.systemLost" : "notice.degraded.micLost"),
            duration: kCaptureToastMs,
          });
        },
        tag,
      ),
      subscribe(
        "capture-failure-resolved",
        (payload) => {
          if (payload?.cleanup !== "retry_available") return;
          console.warn("Capture failure left a retryable finalize state:", payload);
          toast.notify({
            type: "error",
            id: kCaptureFailureToastId,
            title: t("notice.captureFailure.title"),
            message: t("notice.captureFailure.retryAvailable"),
            duration: 0,
          });
        },
        tag,
      ),
    ];
    return () => {
      for (const remove of removers) remove();
    };
  }, [toast, t]);
}
