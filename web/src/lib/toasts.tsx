// The toast context of the pages and the app-level error boundary below it.
//
// A toast has a type, a title, an optional message (shown after the title and a colon), an id
// and a duration in milliseconds. Showing a toast with the id of one on screen replaces it;
// duration 0 keeps it until it is dismissed by id.
import { AlertTriangle, CheckCircle2, Info, X, XCircle } from "lucide-react";
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { cx } from "../ui/cx";
import { ErrorBoundary } from "./errorScreens";
import { useT } from "../i18n/LocaleProvider";

export type ToastKind = "info" | "success" | "warning" | "error";

export interface ToastOptions {
  type: ToastKind;
  title: string;
  message?: string;
  id?: string;
  duration?: number;
}

interface Toast {
  id: string;
  type: ToastKind;
  title: string;
  message?: string;
}

export interface ToastApi {
  // Shorthand: a toast whose title is `message`.
  show(kind: ToastKind, message: string, durationMs?: number): void;
  notify(options: ToastOptions): string;
  dismiss(id: string): void;
}

const ToastContext = createContext<ToastApi>({ show: () => undefined, notify: () => "", dismiss: () => undefined });

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

export const kDefaultToastMs = 5000;
let nextToastId = 1;

const icons = { info: Info, success: CheckCircle2, warning: AlertTriangle, error: XCircle } as const;
const accents: Record<ToastKind, string> = {
  info: "text-info",
  success: "text-success",
  warning: "text-warning",
  error: "text-error",
};

export function AppWithToasts({ children }: { children: ReactNode }) {
  const t = useT();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  const dismiss = useCallback((id: string) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const notify = useCallback(
    ({ type, title, message, id, duration = kDefaultToastMs }: ToastOptions) => {
      const key = id ?? `toast-${nextToastId++}`;
      const old = timers.current.get(key);
      if (old) clearTimeout(old);
      timers.current.delete(key);
      setToasts((list) => {
        const next = { id: key, type, title, message };
        const at = list.findIndex((t) => t.id === key);
        if (at < 0) return [...list, next];
        const copy = list.slice();
        copy[at] = next;
        return copy;
      });
      if (duration > 0 && Number.isFinite(duration)) {
        timers.current.set(
          key,
          setTimeout(() => dismiss(key), duration),
        );
      }
      return key;
    },
    [dismiss],
  );

  const show = useCallback(
    (kind: ToastKind, message: string, durationMs = kDefaultToastMs) => {
      notify({ type: kind, title: message, duration: Number.isFinite(durationMs) ? durationMs : 0 });
    },
    [notify],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const api = useMemo(() => ({ show, notify, dismiss }), [show, notify, dismiss]);
  return (
    <ToastContext.Provider value={api}>
      <ErrorBoundary>{children}</ErrorBoundary>
      <div className="pellix-toasts pointer-events-none fixed right-4 bottom-4 z-[60] flex w-[min(24rem,calc(100vw-2rem))] flex-col gap-2" aria-live="polite">
        {toasts.map((toast) => {
          const Icon = icons[toast.type];
          return (
            <div
              key={toast.id}
              data-toast-id={toast.id}
              className={cx(
                `pellix-toast pellix-toast-${toast.type}`,
                "pointer-events-auto flex items-start gap-3 rounded-xl border border-line bg-surface p-3 text-sm text-ink shadow-lg",
              )}
              role="status"
            >
              <Icon className={cx("mt-0.5 size-5 shrink-0", accents[toast.type])} aria-hidden="true" />
              <p className="min-w-0 flex-1 leading-snug">
                <span className="font-semibold">{toast.title}</span>
                {toast.message ? <span className="text-muted">: {toast.message}</span> : null}
              </p>
              <button
                type="button"
                aria-label={t("common.dismiss")}
                onClick={() => dismiss(toast.id)}
                className="rounded-md p-0.5 text-muted hover:bg-raised hover:text-ink"
              >
                <X className="size-4" aria-hidden="true" />
              </button>
            </div>
          );
        })}
      </div>
    </ToastContext.Provider>
  );
}
