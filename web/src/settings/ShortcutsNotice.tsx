// Says on the settings page when the global shortcuts do not work on this desktop, and why:
// none of them (the desktop offers programs no global shortcuts), or one of them (another
// program holds its keys). Follows the native side's answer, which may come after the page.
import { AlertTriangle } from "lucide-react";
import { useEffect, useState } from "react";
import { useT } from "../i18n/LocaleProvider";
import { call, subscribe, type GlobalShortcutsStatus } from "../platform/commands";

export function ShortcutsNotice() {
  const t = useT();
  const [status, setStatus] = useState<GlobalShortcutsStatus | null>(null);
  useEffect(() => {
    let live = true;
    const unlisten = subscribe("global-shortcuts-status", (next) => setStatus(next), "[ShortcutsNotice]");
    call("get_global_shortcuts_status")
      .then((answer) => {
        // An event that came in meanwhile is newer than this answer.
        if (live) setStatus((current) => current ?? answer);
      })
      .catch((error) => console.error("[ShortcutsNotice] Failed to read the shortcuts' status:", error));
    return () => {
      live = false;
      unlisten();
    };
  }, []);
  if (status === null || status.state === "pending") return null;
  if (status.state === "unavailable") {
    return (
      <div role="status" data-testid="shortcuts-unavailable" className="mt-3 flex gap-3 rounded-lg border border-line bg-raised p-3 text-sm">
        <AlertTriangle className="mt-0.5 size-4 shrink-0 text-muted" aria-hidden="true" />
        <div>
          <p className="font-medium text-ink">{t("desktop.shortcuts.unavailableTitle")}</p>
          <p className="mt-0.5 text-muted">{t("desktop.shortcuts.unavailableMessage")}</p>
          {status.reason ? <p className="mt-0.5 text-muted">{t("desktop.shortcuts.reason", { reason: status.reason })}</p> : null}
        </div>
      </div>
    );
  }
  const refused = status.shortcuts.filter((s) => !s.bound);
  if (refused.length === 0) return null;
  return (
    <div role="status" data-testid="shortcuts-partial" className="mt-3 rounded-lg border border-line bg-raised p-3 text-sm text-muted">
      {refused.map((s) => (
        <p key={s.shortcut}>
          {t("desktop.shortcuts.partial", { shortcut: s.shortcut })}
          {s.reason ? ` ${t("desktop.shortcuts.reason", { reason: s.reason })}` : null}
        </p>
      ))}
    </div>
  );
}
