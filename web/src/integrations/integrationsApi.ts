// The account's calendar and integrations as the service's API speaks them, and the schedule on
// which a page waits for a connection that the user finishes in the browser.
import { apiRequest } from "../auth/apiClient";
import type { UserProfile } from "../auth/DesktopAuthPage";

export type CalendarProvider = "google" | "outlook";
export const kCalendarProviders: CalendarProvider[] = ["google", "outlook"];

// Connections started here are the program's: the service finishes them by sending the browser
// back to the program.
export const kConnectionSource = "desktop";

// While a calendar connection is pending the profile is fetched again every 3 s, for at most
// 5 minutes; a pending integration re-reads the registry every 2.5 s, for at most 3 minutes.
export const kProfilePollMs = 3_000;
export const kProfilePollLimitMs = 300_000;
export const kRegistryPollMs = 2_500;
export const kRegistryPendingLimitMs = 180_000;

// The route the service's calendar callback page opens in the program ("pellix://calendar-connected").
export const kCalendarConnectedRoute = "/calendar-connected";

export const kRegistryPath = "/api/integration-registry/";
export const kRegistryKey = ["integration-registry"] as const;

export interface CalendarProfile extends UserProfile {
  has_calendar_integration?: boolean | null;
  calendar_provider?: string | null;
}

export interface Integration {
  id: string;
  name: string;
  description?: string | null;
  category?: string | null;
  status: string; // "connected" once connected
}

export function hasCalendar(profile: CalendarProfile | undefined): boolean {
  return profile?.has_calendar_integration === true;
}

export async function fetchRegistry(): Promise<Integration[]> {
  const answer = await apiRequest<{ results?: Integration[] } | Integration[]>("GET", kRegistryPath);
  const list = Array.isArray(answer) ? answer : answer?.results;
  if (!Array.isArray(list)) throw new Error("The integration registry answered no list");
  return list.filter((e) => e && typeof e.id === "string");
}

interface AuthorizationAnswer {
  authorization_url?: unknown;
}

function authorizationUrl(answer: AuthorizationAnswer | null): string | null {
  const url = answer?.authorization_url;
  return typeof url === "string" && /^https?:\/\//.test(url) ? url : null;
}

// The address where the user lets the service read the calendar; throws when none came back.
export async function requestCalendarAuthorization(provider: CalendarProvider): Promise<string> {
  const answer = await apiRequest<AuthorizationAnswer>("POST", "/api/calendar/authorize/", { provider, source: kConnectionSource });
  const url = authorizationUrl(answer);
  if (!url) throw new Error("The calendar authorisation answered no address");
  return url;
}

// Asks to connect an integration: the address to open in the browser, or null when the service
// connected it without one.
export async function requestIntegrationConnection(id: string): Promise<string | null> {
  const answer = await apiRequest<AuthorizationAnswer>("POST", `${kRegistryPath}${encodeURIComponent(id)}/connect/`, { source: kConnectionSource });
  return authorizationUrl(answer);
}

export type PollEnd = "done" | "timeout";

// Runs `check` every `intervalMs` until it answers true ("done") or `limitMs` have passed since
// the start ("timeout"); `onEnd` is called once, unless the returned function stops the poll
// first. A check that fails is logged and the poll goes on; checks never overlap.
export function pollUntil({
  intervalMs,
  limitMs,
  check,
  onEnd,
}: {
  intervalMs: number;
  limitMs: number;
  check: () => Promise<boolean>;
  onEnd: (end: PollEnd) => void;
}): () => void {
  let over = false;
  let checking = false;
  const stop = () => {
    over = true;
    clearInterval(every);
    clearTimeout(bound);
  };
  const end = (how: PollEnd) => {
    if (over) return;
    stop();
    onEnd(how);
  };
  const every = setInterval(() => {
    if (over || checking) return;
    checking = true;
    check().then(
      (ok) => {
        checking = false;
        if (ok) end("done");
      },
      (error) => {
        checking = false;
        console.warn("[integrations] A check of a pending connection failed:", error);
      },
    );
  }, intervalMs);
  const bound = setTimeout(() => end("timeout"), limitMs);
  return stop;
}

// "14:05" in the page's language.
export function clockTime(at: number, locale: string): string {
  return new Intl.DateTimeFormat(locale, { timeStyle: "short" }).format(at);
}
