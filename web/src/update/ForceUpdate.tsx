// The forced update: a dialog that replaces the main window's pages when this version is no
// longer supported, or a banner above them while a recording runs.
import { AlertTriangle, Download } from "lucide-react";
import { useState } from "react";
import { useT } from "../i18n/LocaleProvider";
import { call } from "../platform/commands";
import { check } from "../platform/updater";
import { Button } from "../ui/Button";

class ShownError extends Error {}

export function ForceUpdateDialog({ minVersion }: { minVersion: string | null }) {
  const t = useT();
  const [updating, setUpdating] = useState(false);
  const [error, setError] = useState("");

  const update = async () => {
    setUpdating(true);
    setError("");
    try {
      if (await call("is_recording")) throw new ShownError(t("update.errorRecording"));
      const offered = await check();
      if (!offered) throw new ShownError(t("update.errorNone"));
      await offered.downloadAndInstall();
      if (await call("is_recording")) throw new ShownError(t("update.errorRecording"));
      await call("restart_after_update");
    } catch (failure) {
      if (failure instanceof ShownError) {
        setError(failure.message);
      } else {
        console.error("[ForceUpdate] Update failed:", failure);
        setError(t("update.errorDownload"));
      }
    } finally {
      setUpdating(false);
    }
  };

  return (
    <div data-pellix-drag-region className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4 backdrop-blur-sm">
      <div
        data-pellix-drag-region
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="pellix-update-title"
        className="w-full max-w-md rounded-2xl border border-line bg-surface p-6 text-center shadow-xl"
      >
        <div className="mx-auto flex size-12 items-center justify-center rounded-full bg-brand/15">
          <Download className="size-6 text-brand" aria-hidden="true" />
        </div>
        <h2 id="pellix-update-title" className="mt-3 text-xl text-ink">
          {t("update.title")}
        </h2>
        <p className="mt-2 text-sm text-muted">{t("update.description", { version: minVersion ?? "" })}</p>
        {error ? (
          <p role="alert" className="mt-3 rounded-lg bg-error/10 px-3 py-2 text-sm text-error">
            {error}
          </p>
        ) : null}
        <Button className="mt-5 w-full" onClick={() => void update()} disabled={updating} busy={updating}>
          {updating ? t("update.updating") : t("update.button")}
        </Button>
      </div>
    </div>
  );
}

export function ForceUpdateBanner() {
  const t = useT();
  return (
    <div role="status" className="flex w-full items-center gap-2 bg-amber-400 px-4 py-2 text-sm font-medium text-amber-950">
      <AlertTriangle className="size-4 shrink-0" aria-hidden="true" />
      <span>{t("update.banner")}</span>
    </div>
  );
}
