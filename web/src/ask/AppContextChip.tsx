// The referenced-application chip beside the chat input, the picker of running applications, and
// the screenshot button.
import { AlertTriangle, AppWindow, Check, ChevronDown, Scissors, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { call, type AppInfo } from "../platform/commands";
import { cx } from "../ui/cx";
import { useT } from "../i18n/LocaleProvider";
import type { AppContext } from "./useAppContext";

export const isMacPlatform = () => /mac/i.test(globalThis.navigator?.platform ?? "");

function AppIcon({ app, size = 12 }: { app: AppInfo; size?: number }) {
  if (!app.icon) return <AppWindow aria-hidden="true" className="shrink-0 text-muted" style={{ width: size, height: size }} />;
  return <img src={`data:image/png;base64,${app.icon}`} alt="" width={size} height={size} style={{ width: size, height: size }} />;
}

// An application's name as people read it: a process name in lower case ("firefox") begins
// with a capital letter; a name with capitals of its own stays as it is.
export function appDisplayName(name: string): string {
  return name === name.toLowerCase() ? name.charAt(0).toUpperCase() + name.slice(1) : name;
}

export function AppPickerPopover({ context, onClose }: { context: AppContext; onClose(): void }) {
  const t = useT();
  const list = useRef<HTMLUListElement>(null);
  const selectedPid = context.selectedApp?.pid;
  useEffect(() => {
    void context.loadRunningApps();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    list.current?.querySelector<HTMLElement>("[data-selected='true']")?.scrollIntoView?.({ block: "nearest" });
  }, [context.runningApps, selectedPid]);
  return (
    <div className="absolute bottom-full left-0 z-20 mb-1 overflow-y-auto rounded-lg border border-line bg-surface py-1 shadow-lg" style={{ width: "14rem", maxHeight: "12rem" }}>
      {context.runningApps.length === 0 ? (
        <p className="px-3 py-2 text-xs text-muted">{t("ask.apps.none")}</p>
      ) : (
        <ul ref={list} role="listbox" aria-label={t("ask.apps.list")}>
          {context.runningApps.map((app) => {
            const selected = app.pid === selectedPid;
            return (
              <li
                key={app.pid}
                role="option"
                aria-selected={selected}
                data-selected={selected ? "true" : "false"}
                onClick={() => {
                  context.pickApp(app);
                  onClose();
                }}
                className={cx("flex cursor-pointer items-center gap-2 px-3 py-1.5 text-xs text-ink hover:bg-raised", selected && "bg-brand-soft dark:bg-tint")}
              >
                <AppIcon app={app} />
                <span className="min-w-0 flex-1 truncate">{appDisplayName(app.name)}</span>
                {app.pid === context.focusedApp?.pid ? <span aria-label={t("ask.apps.focused")} className="size-1.5 rounded-full bg-success" /> : null}
                {selected ? <Check aria-hidden="true" className="size-3.5 text-brand" /> : null}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function AppContextChip({ context }: { context: AppContext }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", onPress);
    return () => document.removeEventListener("mousedown", onPress);
  }, [open]);

  if (context.permission === false) {
    return (
      <p className="flex items-center gap-1.5 text-xs text-amber-600 dark:text-amber-400">
        <AlertTriangle aria-hidden="true" className="size-3.5 shrink-0" />
        <span>{t("ask.apps.grantAccess")}</span>
        <button type="button" className="font-medium underline" onClick={() => void call("open_accessibility_settings").catch(() => undefined)}>
          {t("ask.apps.openSettings")}
        </button>
      </p>
    );
  }
  const app = context.selectedApp;
  if (app) {
    return (
      <div ref={box} className="relative inline-flex items-center gap-1">
        <button
          type="button"
          onClick={() => setOpen((o) => !o)}
          aria-expanded={open}
          className="inline-flex h-6 items-center gap-1 rounded-full border border-line bg-raised px-2 text-xs text-ink"
        >
          <AppIcon app={app} />
          <span className="truncate" style={{ maxWidth: 120 }}>
            {appDisplayName(app.name)}
          </span>
          <ChevronDown aria-hidden="true" className="size-3" />
        </button>
        <button type="button" aria-label={t("ask.apps.remove")} onClick={context.clearApp} className="inline-flex size-5 items-center justify-center rounded-full text-muted hover:bg-raised">
          <X aria-hidden="true" className="size-3" />
        </button>
        {open ? <AppPickerPopover context={context} onClose={() => setOpen(false)} /> : null}
      </div>
    );
  }
  if (context.focusedApp) {
    const focused = context.focusedApp;
    return (
      <button
        type="button"
        onClick={() => context.pickApp(focused)}
        className="inline-flex h-6 items-center gap-1 rounded-full border border-dashed border-line px-2 text-xs text-muted hover:text-ink"
      >
        <AppIcon app={focused} />
        <span className="truncate" style={{ maxWidth: 120 }}>
          {appDisplayName(focused.name)}
        </span>
      </button>
    );
  }
  return null;
}

// The scissors button: one area capture at a time; the answered path goes into the input.
export function ScreenshotHint({ onPath }: { onPath(path: string): void }) {
  const t = useT();
  const [capturing, setCapturing] = useState(false);
  const shortcut = isMacPlatform() ? "⌘⇧K" : "Ctrl+Shift+K";
  const label = t("ask.screenshot");
  const capture = async () => {
    if (capturing) return;
    setCapturing(true);
    try {
      const path = await call("start_screenshot_capture");
      if (path) onPath(path);
    } catch (error) {
      console.error("[ScreenshotHint] Failed to capture screenshot:", error);
    } finally {
      setCapturing(false);
    }
  };
  return (
    <button
      type="button"
      aria-label={label}
      title={`${label} (${shortcut})`}
      disabled={capturing}
      onClick={() => void capture()}
      className="inline-flex h-6 items-center gap-1 rounded-md px-1.5 text-xs text-muted hover:bg-raised hover:text-ink disabled:opacity-50"
    >
      <Scissors aria-hidden="true" className="size-3.5" />
      <span>{shortcut}</span>
    </button>
  );
}
