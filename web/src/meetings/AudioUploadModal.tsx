// The dashboard's audio upload: choose an audio file, which is read and sent to the service as a
// new meeting, with the upload's progress; every failure is said on the dialog.
import { useQueryClient } from "@tanstack/react-query";
import { FileAudio } from "lucide-react";
import { useState } from "react";
import { AudioPickError, pickAudioFile, UploadError, uploadAudioFile } from "../app/fileDialogs";
import { useT } from "../i18n/LocaleProvider";
import { useToast } from "../lib/toasts";
import { invalidateMeetingLists } from "../recording/flags";
import { Button } from "../ui/Button";
import { Dialog } from "../ui/Dialog";

// The largest file the dialog sends: the whole file is read into the page before it goes.
export const kMaxUploadBytes = 200 * 1000 * 1000;

type Phase =
  | { kind: "idle" }
  | { kind: "reading" }
  | { kind: "uploading"; name: string; sent: number }
  | { kind: "failed"; message: string; detail?: string | null };

export function AudioUploadModal({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const toast = useToast();
  const queryClient = useQueryClient();
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const busy = phase.kind === "reading" || phase.kind === "uploading";

  const choose = async () => {
    if (busy) return;
    setPhase({ kind: "reading" });
    let file;
    try {
      file = await pickAudioFile();
    } catch (error) {
      const picker = error instanceof AudioPickError && error.kind === "picker";
      setPhase({ kind: "failed", message: t(picker ? "meetings.upload.pickerFailed" : "meetings.upload.unreadable") });
      return;
    }
    if (!file) {
      setPhase({ kind: "idle" });
      return;
    }
    if (file.bytes.length === 0) {
      setPhase({ kind: "failed", message: t("meetings.upload.empty", { name: file.name }) });
      return;
    }
    if (file.bytes.length > kMaxUploadBytes) {
      const mb = (n: number) => String(Math.ceil(n / 1e6));
      setPhase({ kind: "failed", message: t("meetings.upload.tooLarge", { name: file.name, size: mb(file.bytes.length), max: mb(kMaxUploadBytes) }) });
      return;
    }
    const name = file.name;
    setPhase({ kind: "uploading", name, sent: 0 });
    try {
      await uploadAudioFile(file, (sent) => setPhase((p) => (p.kind === "uploading" ? { ...p, sent } : p)));
    } catch (error) {
      console.error("Audio upload failed:", error);
      setPhase({
        kind: "failed",
        message: error instanceof Error ? error.message : String(error),
        detail: error instanceof UploadError ? error.detail : null,
      });
      return;
    }
    invalidateMeetingLists(queryClient);
    toast.notify({ type: "success", title: t("meetings.upload.done", { name }) });
    setPhase({ kind: "idle" });
    onOpenChange(false);
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (busy) return;
        if (!next) setPhase({ kind: "idle" });
        onOpenChange(next);
      }}
      dismissible={!busy}
      title={t("meetings.upload.title")}
      description={t("meetings.upload.description")}
    >
      <div className="mt-5 flex flex-col gap-4" data-testid="audio-upload" data-phase={phase.kind}>
        {phase.kind === "uploading" ? (
          <div>
            <p className="flex items-center gap-2 text-sm text-ink">
              <FileAudio className="size-4 text-muted" aria-hidden="true" />
              <span className="truncate">{phase.name}</span>
            </p>
            <div
              className="mt-2 h-2 overflow-hidden rounded-full bg-raised"
              role="progressbar"
              aria-label={t("meetings.upload.progress")}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(phase.sent * 100)}
            >
              <div className="h-full rounded-full bg-brand transition-[width] duration-150" style={{ width: `${Math.round(phase.sent * 100)}%` }} />
            </div>
            <p className="mt-1 text-xs text-muted">{t("meetings.upload.uploading", { percent: Math.round(phase.sent * 100) })}</p>
          </div>
        ) : null}
        {phase.kind === "failed" ? (
          <div role="alert" className="rounded-lg border border-error/40 bg-error/10 p-3 text-sm text-ink">
            <p className="font-medium">{t("meetings.upload.failedTitle")}</p>
            <p className="mt-1">{phase.message}</p>
            {phase.detail ? <p className="mt-1 text-muted">{phase.detail}</p> : null}
          </div>
        ) : null}
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={() => onOpenChange(false)} disabled={busy}>
            {t("common.close")}
          </Button>
          <Button onClick={() => void choose()} disabled={busy} busy={busy}>
            {phase.kind === "failed" ? t("meetings.upload.chooseAnother") : t("meetings.upload.choose")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
