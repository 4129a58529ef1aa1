// Forwarding of the pages' warnings and errors to the program's log (`log_from_webview`).
// Installed at most once per page load and only inside the shell (the internals object is
// present). Ordinary and informational console output is not forwarded.
import { hasShellInternals } from "../platform/bridge";
import { formatConsoleArg, sendLogLine as send } from "../lib/diagnostics";

export { formatConsoleArg, forwardUnhandledRejection } from "../lib/diagnostics";

let installed = false;

// Returns whether forwarding is active after the call.
export function installConsoleForwarder(target: Window = window): boolean {
  if (installed) return true;
  if (!hasShellInternals()) return false;
  installed = true;

  for (const level of ["error", "warn"] as const) {
    const original = console[level].bind(console);
    console[level] = (...args: unknown[]) => {
      original(...args);
      send(level, args.map(formatConsoleArg).join(" "));
    };
  }
  target.addEventListener("error", (event: ErrorEvent) => {
    const message = event.error instanceof Error ? event.error.message : event.message;
    send("error", `Uncaught: ${message}`);
  });
  target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    send("error", `Unhandled rejection: ${formatConsoleArg(event.reason)}`);
  });
  return true;
}
