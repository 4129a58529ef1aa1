// The calendar panel and the integrations settings: the connection request with its source,
// the authorisation address opened in the browser, and the two waits on virtual time: they
// start with the request, stop once the connection shows, and stop at their bound, saying so.
import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiClientConfig } from "../auth/apiClient";
import { answerShellBasics, json, kApi, renderSignedIn, type FetchCall } from "../ask/testing";
import { navigateClientSide } from "../lib/navigation";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole } from "../test/render";
import { CalendarIntegrationPanel } from "./CalendarIntegrationPanel";
import { IntegrationsSettings } from "./IntegrationsSettings";
import type { Integration } from "./integrationsApi";

let shell: FakeShell;
let log: ReturnType<typeof quietConsole>;
let calls: FetchCall[];

const kAuthorizeUrl = "http://127.0.0.1:3118/__dev/authorize?flow=f1";

// The service: `profile()` and `registry()` say what the account has now; `connect` answers the
// connection requests.
function serve({
  profile = () => ({ id: 7, email: "a@b.c" }),
  registry = () => [] as Integration[],
  connect = () => json({ authorization_url: kAuthorizeUrl, status: "pending" }),
}: {
  profile?: () => Record<string, unknown>;
  registry?: () => Integration[];
  connect?: () => Response;
}) {
  calls = [];
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input);
      calls.push({ url, init });
      if (url === `${kApi}/api/users/me/`) return json(profile());
      if (url === `${kApi}/api/integration-registry/`) return json({ results: registry() });
      return connect();
    }),
  );
}

const fetched = (path: string) => calls.filter((c) => c.url === `${kApi}${path}`);
const bodyOf = (path: string) => JSON.parse(String(fetched(path)[0]?.init.body ?? "null"));

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse("2026-12-17T14:00:00Z") });
  log = quietConsole();
  shell = installFakeShell({ label: "main" });
  answerShellBasics(shell);
  shell.on("open_browser", () => null);
  apiClientConfig.clearApiUrlCache();
  apiClientConfig.resetApiClientConfig();
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  window.history.replaceState(null, "", "/");
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const panelState = () => screen.getByTestId("calendar-panel").getAttribute("data-state");

describe("the calendar panel", () => {
  it("asks for the calendar from the program, opens the address and re-reads the profile every 3 s until it shows the calendar", async () => {
    let connected = false;
    serve({ profile: () => ({ id: 7, has_calendar_integration: connected, calendar_provider: connected ? "outlook" : null }) });
    renderSignedIn(<CalendarIntegrationPanel />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Connect Outlook Calendar" }));
    await advance(0);

    expect(bodyOf("/api/calendar/authorize/")).toEqual({ provider: "outlook", source: "desktop" });
    expect(shell.argsOf("open_browser")).toEqual([{ url: kAuthorizeUrl }]);
    expect(panelState()).toBe("waiting");
    expect(screen.getByRole("status").textContent).toBe(
      `Waiting for you to finish connecting Outlook Calendar in your browser. Pellix checks every 3 seconds and stops waiting at ${new Intl.DateTimeFormat("en", { timeStyle: "short" }).format(Date.parse("2026-12-17T14:05:00Z"))}.`,
    );

    const before = fetched("/api/users/me/").length;
    await advance(2_999);
    expect(fetched("/api/users/me/").length).toBe(before);
    await advance(1);
    expect(fetched("/api/users/me/").length).toBe(before + 1);
    await advance(3_000);
    expect(fetched("/api/users/me/").length).toBe(before + 2);

    connected = true;
    await advance(3_000);
    expect(panelState()).toBe("connected");
    expect(screen.getByRole("status").textContent).toBe("Outlook Calendar is connected to your Pellix account.");
    const atSuccess = fetched("/api/users/me/").length;
    await advance(60_000);
    expect(fetched("/api/users/me/").length).toBe(atSuccess);
  });

  it("stops waiting after 5 minutes and says when; checking again reads the profile once", async () => {
    serve({});
    renderSignedIn(<CalendarIntegrationPanel />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    await advance(0);
    const before = fetched("/api/users/me/").length;

    await advance(299_999);
    expect(panelState()).toBe("waiting");
    await advance(1);
    expect(panelState()).toBe("stopped");
    // One read every 3 s within the bound, the one due at the bound included at most.
    expect(fetched("/api/users/me/").length - before).toBeGreaterThanOrEqual(99);
    expect(fetched("/api/users/me/").length - before).toBeLessThanOrEqual(100);
    expect(screen.getByRole("status").textContent).toMatch(/^Stopped waiting at .+: Google Calendar was not connected within 5 minutes\./);

    const atBound = fetched("/api/users/me/").length;
    await advance(30_000);
    expect(fetched("/api/users/me/").length).toBe(atBound);
    fireEvent.click(screen.getByRole("button", { name: "Check again" }));
    await advance(0);
    expect(fetched("/api/users/me/").length).toBe(atBound + 1);
  });

  it("shows the calendar at once when the browser sends the user back to the program", async () => {
    let connected = false;
    serve({ profile: () => ({ id: 7, has_calendar_integration: connected, calendar_provider: connected ? "google" : null }) });
    renderSignedIn(<CalendarIntegrationPanel />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    await advance(1_000);

    connected = true;
    act(() => navigateClientSide("/calendar-connected"));
    await advance(0);
    expect(panelState()).toBe("connected");
    expect(window.location.pathname).toBe("/");
  });

  it("says so when the service does not start the connection, and opens nothing", async () => {
    serve({ connect: () => json({ detail: "boom" }, 500) });
    renderSignedIn(<CalendarIntegrationPanel />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    await advance(0);
    expect(panelState()).toBe("failed");
    expect(screen.getByRole("status").textContent).toBe("The calendar connection could not be started. Check your internet connection and try again.");
    expect(shell.argsOf("open_browser")).toEqual([]);
    const after = fetched("/api/users/me/").length;
    await advance(10_000);
    expect(fetched("/api/users/me/").length).toBe(after);
    expect(log.logged("[CalendarIntegrationPanel] Failed to start the calendar connection:")).toBe(true);
  });
});

const entry = (id: string, name: string, status = "not_connected"): Integration => ({ id, name, status, description: null, category: null });
const rowState = (id: string) => document.querySelector(`[data-integration="${id}"]`)?.getAttribute("data-state");

describe("the integrations settings", () => {
  it("connects from the program, opens the address and re-reads the registry every 2.5 s until the entry is connected", async () => {
    let slack = "not_connected";
    serve({ registry: () => [entry("slack", "Slack", slack), entry("google_drive", "Google Drive", "connected")] });
    renderSignedIn(<IntegrationsSettings />);
    await advance(0);
    expect(rowState("google_drive")).toBe("connected");
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await advance(0);

    expect(fetched("/api/integration-registry/slack/connect/")).toHaveLength(1);
    expect(bodyOf("/api/integration-registry/slack/connect/")).toEqual({ source: "desktop" });
    expect(shell.argsOf("open_browser")).toEqual([{ url: kAuthorizeUrl }]);
    expect(rowState("slack")).toBe("waiting");
    expect(screen.getByRole("status").textContent).toMatch(/^Waiting for you to finish connecting Slack in your browser\./);

    const before = fetched("/api/integration-registry/").length;
    await advance(2_500);
    expect(fetched("/api/integration-registry/").length).toBe(before + 1);
    await advance(2_500);
    expect(fetched("/api/integration-registry/").length).toBe(before + 2);

    slack = "connected";
    await advance(2_500);
    expect(rowState("slack")).toBe("connected");
    expect(screen.queryByRole("status")).toBeNull();
    const atSuccess = fetched("/api/integration-registry/").length;
    await advance(30_000);
    expect(fetched("/api/integration-registry/").length).toBe(atSuccess);
  });

  it("stops waiting after 3 minutes and says when; a failed request is told on its row", async () => {
    let refuse = false;
    serve({
      registry: () => [entry("slack", "Slack"), entry("hubspot", "HubSpot")],
      connect: () => (refuse ? json({ detail: "no" }, 503) : json({ authorization_url: kAuthorizeUrl })),
    });
    renderSignedIn(<IntegrationsSettings />);
    await advance(0);
    fireEvent.click(screen.getAllByRole("button", { name: "Connect" })[0]);
    await advance(0);
    const before = fetched("/api/integration-registry/").length;

    await advance(179_999);
    expect(rowState("slack")).toBe("waiting");
    await advance(1);
    expect(rowState("slack")).toBe("stopped");
    expect(fetched("/api/integration-registry/").length - before).toBeGreaterThanOrEqual(71);
    expect(fetched("/api/integration-registry/").length - before).toBeLessThanOrEqual(72);
    expect(screen.getByRole("status").textContent).toMatch(/^Stopped waiting at .+: Slack was not connected within 3 minutes\./);
    const atBound = fetched("/api/integration-registry/").length;
    await advance(20_000);
    expect(fetched("/api/integration-registry/").length).toBe(atBound);

    refuse = true;
    fireEvent.click(screen.getByRole("button", { name: "Connect" }));
    await advance(0);
    expect(rowState("hubspot")).toBe("failed");
    expect(screen.getByText("HubSpot could not be connected. Check your internet connection and try again.")).toBeTruthy();
    expect(shell.argsOf("open_browser")).toHaveLength(1);
  });

  it("offers to load the registry again when it cannot be read", async () => {
    let broken = true;
    calls = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (input: RequestInfo | URL) => {
        calls.push({ url: String(input), init: {} });
        return broken ? json({ detail: "down" }, 502) : json({ results: [entry("slack", "Slack")] });
      }),
    );
    renderSignedIn(<IntegrationsSettings />);
    await advance(0);
    expect(screen.getByRole("alert").textContent).toBe("The integrations could not be loaded. Check your internet connection and try again.");
    broken = false;
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await advance(0);
    expect(rowState("slack")).toBe("not_connected");
  });
});

describe("leaving the page", () => {
  it("starts no wait when the page is gone before the service answers", async () => {
    let answer: (r: Response) => void = () => undefined;
    serve({ connect: () => new Promise<Response>((r) => (answer = r)) as unknown as Response });
    const view = renderSignedIn(<CalendarIntegrationPanel />);
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Connect Google Calendar" }));
    await advance(0);
    view.unmount();
    answer(json({ authorization_url: kAuthorizeUrl }));
    await advance(0);
    const after = fetched("/api/users/me/").length;
    await advance(30_000);
    expect(fetched("/api/users/me/").length).toBe(after);
  });
});
