// The error screens: the root boundary that replaces the whole window, the boundary inside the
// app with a retry, and the trigger that tests the root screen from the page's query.
import { X } from "lucide-react";
import { Component, type ErrorInfo, type ReactNode } from "react";
import { hasShellInternals } from "../platform/bridge";
import { call } from "../platform/commands";
import { captureError } from "./crashReporting";
import { Button } from "../ui/Button";
import { currentT, loadCurrentT, type Translate } from "../i18n/LocaleProvider";

interface BoundaryState {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export class RootErrorBoundary extends Component<{ children: ReactNode }, BoundaryState & { t?: Translate }> {
  state: BoundaryState & { t?: Translate } = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: asError(error) };
  }

  componentDidCatch(raw: unknown, info: ErrorInfo): void {
    const error = asError(raw);
    // The screen speaks the page's language, also when the error came before its texts loaded.
    void loadCurrentT().then((t) => this.setState({ t }));
    captureError(error, { tags: { boundary: "root" }, extra: { componentStack: info.componentStack } });
    if (hasShellInternals()) {
      try {
        call("log_from_webview", {
          level: "error",
          message: `RootErrorBoundary caught: ${error.name}: ${error.message}`,
        }).catch(() => undefined);
      } catch {
        // best effort
      }
    }
  }

  render(): ReactNode {
    if (!this.state.error) return this.props.children;
    // Drawn outside the language provider: the texts of the language the page last showed.
    const t = this.state.t ?? currentT();
    return (
      <div role="alert" className="fixed inset-0 z-[2147483647] flex flex-col items-center justify-center gap-4 bg-neutral-950 p-6 text-center text-neutral-50">
        <h1 className="text-2xl">{t("error.title")}</h1>
        <p className="max-w-md text-sm text-neutral-300">{t("error.root.message")}</p>
        <button
          type="button"
          className="h-10 rounded-lg bg-[#FF5F00] px-5 text-sm font-medium text-white hover:bg-[#e65500]"
          onClick={() => window.location.reload()}
        >
          {t("error.root.reload")}
        </button>
      </div>
    );
  }
}

export class ErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: asError(error) };
  }

  componentDidCatch(raw: unknown, info: ErrorInfo): void {
    const error = asError(raw);
    console.error("ErrorBoundary caught an error:", error);
    captureError(error, { extra: { componentStack: info.componentStack } });
  }

  private readonly retry = () => this.setState({ error: null });

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    const t = currentT();
    return (
      <div className="pellix-centered">
        <section role="alert" className="pellix-error-card pellix-panel relative text-left">
          <button type="button" aria-label={t("common.close")} onClick={this.retry} className="absolute top-3 right-3 rounded-md p-1 text-muted hover:bg-raised hover:text-ink">
            <X className="size-4" aria-hidden="true" />
          </button>
          <h2 className="text-xl text-ink">{t("error.title")}</h2>
          <p className="pellix-text mt-1">{t("error.app.message")}</p>
          <h3 className="mt-4 text-sm text-ink">{t("error.app.details")}</h3>
          <pre className="mt-1 overflow-x-auto rounded-lg bg-raised p-3 text-xs whitespace-pre-wrap text-ink">{error.message}</pre>
          <h3 className="mt-4 text-sm text-ink">{t("error.app.whatToDo")}</h3>
          <ul className="mt-1 list-disc pl-5 text-sm text-muted">
            <li>{t("error.app.tryRefreshing")}</li>
            <li>{t("error.app.checkConnection")}</li>
          </ul>
          <div className="mt-5 flex gap-2">
            <Button onClick={this.retry}>{t("error.app.tryAgain")}</Button>
            <Button variant="outline" onClick={() => window.location.reload()}>
              {t("error.app.reloadApp")}
            </Button>
          </div>
        </section>
      </div>
    );
  }
}

export function TestErrorTrigger({ search = window.location.search }: { search?: string }) {
  if (new URLSearchParams(search).get("pellix-test-error") === "render") {
    throw new Error("Test error trigger: pellix-test-error=render");
  }
  return null;
}
