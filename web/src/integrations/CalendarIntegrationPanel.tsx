// The dashboard's calendar card: connect Google or Outlook Calendar in the browser, then wait
// here, saying for what and until when, until the profile reports the calendar. The service's
// callback page sends the browser back to the program ("/calendar-connected"), which checks at
// once instead of at the next tick.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CalendarCheck, CalendarDays } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { openExternalUrl } from "../app/external";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import type { MessageKey } from "../i18n/messages/en";
import { useRoutePath } from "../lib/navigation";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import {
  clockTime,
  hasCalendar,
  kCalendarConnectedRoute,
  kCalendarProviders,
  kProfilePollLimitMs,
  kProfilePollMs,
  pollUntil,
  requestCalendarAuthorization,
  type CalendarProfile,
  type CalendarProvider,
} from "./integrationsApi";

const kProviderName: Record<CalendarProvider, MessageKey> = {
  google: "calendar.provider.google",
  outlook: "calendar.provider.outlook",
};

type Phase =
  | { kind: "idle" }
  | { kind: "requesting"; provider: CalendarProvider }
  | { kind: "waiting"; provider: CalendarProvider; until: number }
  | { kind: "stopped"; provider: CalendarProvider; at: number }
  | { kind: "failed"; provider: CalendarProvider };

export function CalendarIntegrationPanel() {
  const t = useT();
  const { locale } = useLocaleSetting();
  const { isAuthenticated } = useAuth();
  const client = useQueryClient();
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: isAuthenticated, retry: 1 });
  const connected = hasCalendar(profile.data as CalendarProfile | undefined);
  const [phase, setPhase] = useState<Phase>({ kind: "idle" });
  const stopPoll = useRef<(() => void) | null>(null);
  const path = useRoutePath();

  const checkProfile = useCallback(async () => {
    const fresh = await client.fetchQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, staleTime: 0 });
    return hasCalendar(fresh as CalendarProfile);
  }, [client]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      stopPoll.current?.();
    };
  }, []);

  // Once connected nothing is pending any more, however the news came.
  useEffect(() => {
    if (!connected) return;
    stopPoll.current?.();
    stopPoll.current = null;
    setPhase({ kind: "idle" });
  }, [connected]);

  // Sent back from the browser: look now, and show the dashboard's own address again.
  useEffect(() => {
    if (path !== kCalendarConnectedRoute) return;
    window.history.replaceState(window.history.state, "", "/");
    checkProfile().catch((error) => console.error("[CalendarIntegrationPanel] Failed to refresh the profile:", error));
  }, [path, checkProfile]);

  const connect = async (provider: CalendarProvider) => {
    stopPoll.current?.();
    stopPoll.current = null;
    setPhase({ kind: "requesting", provider });
    let url: string;
    try {
      url = await requestCalendarAuthorization(provider);
    } catch (error) {
      console.error("[CalendarIntegrationPanel] Failed to start the calendar connection:", error);
      setPhase({ kind: "failed", provider });
      return;
    }
    if (!mounted.current) return;
    const started = Date.now();
    setPhase({ kind: "waiting", provider, until: started + kProfilePollLimitMs });
    stopPoll.current = pollUntil({
      intervalMs: kProfilePollMs,
      limitMs: kProfilePollLimitMs,
      check: checkProfile,
      onEnd: (end) => {
        stopPoll.current = null;
        setPhase(end === "done" ? { kind: "idle" } : { kind: "stopped", provider, at: Date.now() });
      },
    });
    await openExternalUrl(url);
  };

  const checkAgain = () => {
    checkProfile().catch((error) => console.error("[CalendarIntegrationPanel] Failed to refresh the profile:", error));
  };

  const connectedProvider = (profile.data as CalendarProfile | undefined)?.calendar_provider;
  const busy = phase.kind === "requesting";
  return (
    <Card className="flex flex-col gap-4" data-testid="calendar-panel" data-state={connected ? "connected" : phase.kind}>
      <div className="flex items-start gap-4">
        <div className={connected ? "flex size-10 shrink-0 items-center justify-center rounded-full bg-success/15" : "flex size-10 shrink-0 items-center justify-center rounded-full bg-brand/15"}>
          {connected ? <CalendarCheck className="size-5 text-success" aria-hidden="true" /> : <CalendarDays className="size-5 text-brand" aria-hidden="true" />}
        </div>
        <div className="min-w-0 flex-1">
          <h2 className="text-base font-semibold text-ink">{connected ? t("calendar.connectedTitle") : t("calendar.title")}</h2>
          <p className="mt-1 text-sm text-muted" role="status">
            {connected
              ? connectedProvider === "google" || connectedProvider === "outlook"
                ? t("calendar.connectedWith", { provider: t(kProviderName[connectedProvider]) })
                : t("calendar.connectedAny")
              : phase.kind === "waiting"
                ? t("calendar.waiting", { provider: t(kProviderName[phase.provider]), time: clockTime(phase.until, locale) })
                : phase.kind === "stopped"
                  ? t("calendar.stopped", { provider: t(kProviderName[phase.provider]), time: clockTime(phase.at, locale) })
                  : phase.kind === "failed"
                    ? t("calendar.requestFailed")
                    : t("calendar.description")}
          </p>
        </div>
      </div>
      {connected ? null : (
        <div className="flex flex-wrap gap-2">
          {kCalendarProviders.map((provider) => (
            <Button
              key={provider}
              variant={phase.kind === "waiting" && phase.provider === provider ? "primary" : "outline"}
              size="sm"
              onClick={() => void connect(provider)}
              disabled={busy}
              busy={busy && phase.provider === provider}
            >
              {t(provider === "google" ? "calendar.connectGoogle" : "calendar.connectOutlook")}
            </Button>
          ))}
          {phase.kind === "stopped" ? (
            <Button variant="ghost" size="sm" onClick={checkAgain}>
              {t("calendar.checkAgain")}
            </Button>
          ) : null}
        </div>
      )}
    </Card>
  );
}
