// The error screens: the root boundary that replaces the whole window, the boundary inside the
// app with a retry, and the trigger that tests the root screen from the page's query.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { hasShellInternals } from "../platform/bridge";
import { call } from "../platform/commands";
import { captureError } from "../lib/crashReporting";

interface BoundaryState {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

export class RootErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { error: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { error: asError(error) };
  }

  componentDidCatch(raw: unknown, info: ErrorInfo): void {
    const error = asError(raw);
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
    return (
      <div
        role="alert"
        style={{
          position: "fixed",
          inset: 0,
          zIndex: 2147483647,
          background: "#111",
          color: "#f5f5f5",
          display: "flex",
          flexDirection: "column",
          alignItems: "center",
          justifyContent: "center",
          gap: 16,
          padding: 24,
          textAlign: "center",
        }}
      >
        <h1>Something went wrong</h1>
        <p>Pellix hit an unexpected error. Your meetings and recordings are safe. Reloading usually fixes this.</p>
        <button
          type="button"
          style={{ background: "#FF5F00", color: "#fff", border: 0, borderRadius: 6, padding: "8px 20px" }}
          onClick={() => window.location.reload()}
        >
          Reload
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
    return (
      <section role="alert" className="pellix-error-card">
        <button type="button" aria-label="Close" onClick={this.retry}>
          ×
        </button>
        <h2>Something went wrong</h2>
        <p>An unexpected error occurred in the application</p>
        <h3>Error Details:</h3>
        <pre>{error.message}</pre>
        <h3>What you can do:</h3>
        <ul>
          <li>Try refreshing the application</li>
          <li>Check your internet connection</li>
        </ul>
        <button type="button" onClick={this.retry}>
          Try Again
        </button>
        <button type="button" onClick={() => window.location.reload()}>
          Reload App
        </button>
      </section>
    );
  }
}

export function TestErrorTrigger({ search = window.location.search }: { search?: string }) {
  if (new URLSearchParams(search).get("pellix-test-error") === "render") {
    throw new Error("Test error trigger: pellix-test-error=render");
  }
  return null;
}
