// The toast context of the pages and the app-level error boundary below it.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import { ErrorBoundary } from "./errorScreens";

export type ToastKind = "info" | "success" | "warning" | "error";

interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

interface ToastApi {
  show(kind: ToastKind, message: string, durationMs?: number): void;
}

const ToastContext = createContext<ToastApi>({ show: () => undefined });

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

let nextToastId = 1;

export function AppWithToasts({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const show = useCallback((kind: ToastKind, message: string, durationMs = 5000) => {
    const id = nextToastId++;
    setToasts((list) => [...list, { id, kind, message }]);
    if (Number.isFinite(durationMs)) {
      setTimeout(() => setToasts((list) => list.filter((t) => t.id !== id)), durationMs);
    }
  }, []);
  const api = useMemo(() => ({ show }), [show]);
  return (
    <ToastContext.Provider value={api}>
      <ErrorBoundary>{children}</ErrorBoundary>
      <div className="pellix-toasts" aria-live="polite">
        {toasts.map((t) => (
          <div key={t.id} className={`pellix-toast pellix-toast-${t.kind}`} role="status">
            {t.message}
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}
