// The pages' crash-report client. The DSN is a build setting (VITE_SENTRY_DSN), empty by
// default; with an empty DSN neither this client nor the native one is started and every report
// here is dropped.
import * as Sentry from "@sentry/react";
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";

export function crashReportDsn(): string {
  const value = import.meta.env.VITE_SENTRY_DSN;
  return typeof value === "string" ? value.trim() : "";
}

let started = false;

// Starts the pages' client once per page load, before any component renders. Returns whether
// it was started.
export function initCrashReporting(): boolean {
  if (started) return true;
  const dsn = crashReportDsn();
  if (dsn === "") return false;
  const buildTarget = isDesktopShell() ? "desktop" : "web";
  Sentry.init({
    dsn,
    tracesSampleRate: 1,
    environment: "production",
    beforeSend(event) {
      event.tags = { ...event.tags, build_target: buildTarget };
      event.extra = { ...event.extra, debug_info: navigator.userAgent };
      return event;
    },
  });
  started = true;
  return true;
}

// Hands the DSN to the native side's client (inside the shell only). Best effort: success and
// failure are logged and nothing waits for either.
export async function initNativeCrashReporting(): Promise<void> {
  const dsn = crashReportDsn();
  if (!isDesktopShell() || dsn === "") return;
  try {
    await call("init_sentry_with_dsn", { dsn, environment: "production", release: "dev", buildTarget: "desktop" });
    console.info("Native crash reporting initialised");
  } catch (error) {
    console.error("Failed to initialise native crash reporting:", error);
  }
}

export interface CaptureOptions {
  level?: Sentry.SeverityLevel;
  tags?: Record<string, string>;
  extra?: Record<string, unknown>;
}

// Reports an error with a level ("error" unless given), tags and extra data.
export function captureError(error: unknown, { level = "error", tags, extra }: CaptureOptions = {}): void {
  if (!started) return;
  Sentry.withScope((scope) => {
    scope.setLevel(level);
    if (tags) scope.setTags(tags);
    if (extra) scope.setExtras(extra);
    Sentry.captureException(error);
  });
}

export function setCrashReportUser(user: { id: string; email: string | null; username: string | null } | null): void {
  if (!started) return;
  Sentry.setUser(user ? { id: user.id, email: user.email ?? undefined, username: user.username ?? undefined } : null);
}
