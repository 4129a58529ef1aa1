// Lines for the program's log from the page's diagnostics: the text form of console arguments,
// and the sending to `log_from_webview`, fire-and-forget with its failures dropped (never logged
// again, so the forwarding cannot feed itself).
import { hasShellInternals } from "../platform/bridge";
import { call } from "../platform/commands";

export function formatConsoleArg(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  if (value === null || value === undefined || typeof value === "number" || typeof value === "boolean") {
    return String(value);
  }
  const ctor = (value as { constructor?: { name?: unknown } }).constructor;
  const name = typeof ctor?.name === "string" && ctor.name !== "" ? ctor.name : typeof value;
  return `[${name}]`;
}

export function sendLogLine(level: "error" | "warn", message: string): void {
  try {
    call("log_from_webview", { level, message }).catch(() => undefined);
  } catch {
    // dropped on purpose: see the header
  }
}

// Sends one unhandled rejection's line as the page-wide handler does. Callers that raise an
// error nobody receives use it directly.
export function forwardUnhandledRejection(reason: unknown): void {
  if (!hasShellInternals()) return;
  sendLogLine("error", `Unhandled rejection: ${formatConsoleArg(reason)}`);
}
