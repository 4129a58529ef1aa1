// Every text of the pages comes from the loaded catalogue: each catalogue has every English key
// with the same placeholders, and the pages, rendered in every language and in a marker
// language (each text wrapped in ⟦ ⟧), show no text that did not come from the catalogue.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApplicationLayout } from "../app/ApplicationLayout";
import { RootErrorBoundary, ErrorBoundary } from "../lib/errorScreens";
import { HomePage } from "../app/HomePage";
import { NotFoundPage } from "../app/NotFoundPage";
import { AppWithToasts } from "../lib/toasts";
import { AskPellixPage } from "../ask/AskPellixPage";
import { AskPellixPanelPage, resetPanelReadyForTests } from "../ask/AskPellixPanelPage";
import { ChatList } from "../ask/ChatList";
import { signedIn } from "../ask/testing";
import { AuthProvider } from "../auth/AuthProvider";
import { AuthorizationFailed, DesktopAuthPage, DesktopAuthSuccess, kUserProfileKey } from "../auth/DesktopAuthPage";
import { LoginPage } from "../auth/LoginPage";
import { DesktopAuthWaiting } from "../auth/RouteProtection";
import { NotificationPage } from "../notification/NotificationPage";
import { OverlayPage } from "../overlay/OverlayPage";
import { PermissionSetupGuide } from "../permissions/PermissionSetupGuide";
import { resetPlatformServicesForTests } from "../platform/services";
import { SettingsPage } from "../settings/SettingsPage";
import { IntegrationsSettings } from "../integrations/IntegrationsSettings";
import { VersionDisplay } from "../settings/VersionDisplay";
import { installFakeShell, type FakeShell } from "../test/fakeShell";
import { advance, quietConsole } from "../test/render";
import { ForceUpdateBanner, ForceUpdateDialog } from "../update/ForceUpdate";
import { kLocales, type Locale } from "./locale";
import { CatalogueProvider, resetPageCatalogueForTests } from "./LocaleProvider";
import { ArcadeCallbackPage } from "../app/ArcadeCallbackPage";
import { BrowserOnlyPage } from "../auth/BrowserOnlyPage";
import { ChatWindow } from "../ask/ChatWindow";
import { AudioUploadModal } from "../meetings/AudioUploadModal";
import { MeetingPage } from "../meetings/MeetingPage";
import { MeetingsPage } from "../meetings/MeetingsPage";
import { SignInErrorText } from "../auth/LoginPage";
import da from "./messages/da";
import en, { type Catalogue, type MessageKey } from "./messages/en";
import es from "./messages/es";
import sk from "./messages/sk";
import sv from "./messages/sv";

const kCatalogues: Record<Locale, Catalogue> = { en, da, sv, sk, es };
const kKeys = Object.keys(en) as MessageKey[];

// Translations that read the same as the English text in that language.
const kSameAsEnglish: Partial<Record<Locale, MessageKey[]>> = {
  da: ["version.label", "version.labelWithEnvironment", "ask.send"],
  sv: ["version.label", "version.labelWithEnvironment"],
  es: ["calendar.provider.google"],
};

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe.each(kLocales.filter((l) => l !== "en"))("the %s catalogue", (locale) => {
  const catalogue = kCatalogues[locale] as Record<string, string>;

  it("has every English key, with the same placeholders, and nothing else", () => {
    expect(Object.keys(catalogue).sort()).toEqual([...kKeys].sort());
    for (const key of kKeys) {
      expect(catalogue[key].trim(), key).not.toBe("");
      expect(placeholders(catalogue[key]), key).toEqual(placeholders(en[key]));
    }
  });

  it("is translated: no text left in English", () => {
    const same = kKeys.filter((key) => catalogue[key] === en[key] && !(kSameAsEnglish[locale] ?? []).includes(key));
    expect(same).toEqual([]);
  });
});

// The marker language: each text wrapped in ⟦ ⟧, so that anything outside the brackets on a
// rendered page is a text the catalogue does not know.
const kMarked = Object.fromEntries(kKeys.map((k) => [k, `⟦${en[k]}⟧`])) as Catalogue;

// What the pages show that is no text of theirs: the product's name, the data of the fixtures,
// the system's own failure texts shown as details.
// (The languages are offered by their own names.)
const kData = ["Failed to open browser", "English", "Dansk", "Svenska", "Slovenský", "Español", "boom", "Pellix", "Zoom", "Slack", "Built-in Microphone", "Weekly sync", "Headset", "dev@pellix.local", "Ctrl+Shift+K", "Focused App", "agenda.pdf", "run.exe"];

function strayText(root: ParentNode): string[] {
  const found: string[] = [];
  const check = (text: string | null, where: string) => {
    if (!text) return;
    let rest = text.replace(/⟦[^⟧]*⟧/g, " ");
    for (const d of kData) rest = rest.split(d).join(" ");
    rest = rest.replace(/https?:\/\/\S+/g, " ");
    if (/[A-Za-z]{2,}/.test(rest)) found.push(`${where}: ${text}`);
  };
  const walker = document.createTreeWalker(root as Node, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const parent = n.parentElement;
    if (parent && ["SCRIPT", "STYLE"].includes(parent.tagName)) continue;
    check(n.textContent, "text");
  }
  for (const el of (root as Element).querySelectorAll("[aria-label],[title],[placeholder],[alt]")) {
    for (const attr of ["aria-label", "title", "placeholder", "alt"]) check(el.getAttribute(attr), attr);
  }
  return found;
}

// English texts (of four letters or more) that a page in another language shows.
function englishText(root: ParentNode, locale: Locale): string[] {
  const catalogue = kCatalogues[locale];
  const english = kKeys.filter((k) => catalogue[k] !== en[k] && !/\{/.test(en[k]) && en[k].length >= 4).map((k) => en[k]);
  const shown = [(root as Element).textContent ?? ""];
  for (const el of (root as Element).querySelectorAll("[aria-label],[title],[placeholder],[alt]")) {
    for (const attr of ["aria-label", "title", "placeholder", "alt"]) shown.push(el.getAttribute(attr) ?? "");
  }
  const translated = new Set(kKeys.map((k) => catalogue[k]));
  return english.filter((text) => !translated.has(text) && shown.some((s) => s === text || (text.length > 12 && s.includes(text))));
}

let shell: FakeShell;

function page(ui: ReactNode, messages: Catalogue, locale: Locale) {
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  client.setQueryData(kUserProfileKey, { id: 7, email: "dev@pellix.local", feature_flags: {} });
  return render(
    <CatalogueProvider locale={locale} messages={messages}>
      <QueryClientProvider client={client}>
        <AuthProvider provider={signedIn()} autoCheck={false}>
          <AppWithToasts>{ui}</AppWithToasts>
        </AuthProvider>
      </QueryClientProvider>
    </CatalogueProvider>,
  );
}

function Boom(): never {
  throw new Error("boom");
}

function answer(recording: boolean) {
  shell.on("is_recording", () => recording);
  shell.on("is_paused", () => false);
  shell.on("get_recording_state", () => ({ is_recording: recording, is_paused: false, transcription_id: recording ? "t-1" : null }));
  shell.on("get_mic_devices", () => ["Built-in Microphone (input)", "Headset (input)"]);
  shell.on("get_default_mic_name", () => "Built-in Microphone");
  shell.on("get_current_api_url", () => "http://127.0.0.1:8000");
  shell.on("get_available_api_urls", () => [
    ["Production", "https://api.pellix.io"],
    ["Local Development", "http://127.0.0.1:8000"],
  ]);
  shell.on("get_stored_auth", () => ["tok-1", {}]);
  shell.on("plugin:app|version", () => "1.1.0");
  for (const cmd of ["is_auto_start_enabled", "get_overlay_enabled", "is_mic_monitoring_active"]) shell.on(cmd, () => true);
  shell.on("get_focused_app", () => ({ name: "Focused App", pid: 3, icon: null }));
  shell.on("check_accessibility_permission", () => true);
  shell.on("get_running_apps", () => []);
  shell.on("get_pending_chat_transfer", () => null);
  shell.on("get_pending_screenshot", () => null);
  for (const cmd of ["init_notification_panel", "notification_react_ready", "init_ask_pellix_panel", "ask_pellix_panel_react_ready", "set_ask_pellix_panel_restriction"]) {
    shell.on(cmd, () => null);
  }
}

// The meetings the meeting pages show: their dates are the locale's own formatting.
const kMeetingDate = "2026-12-17T10:00:00.000Z";
const kMeetings = [
  { id: "m-1", title: "Weekly sync", created_at: kMeetingDate, duration_seconds: 2520, source: "desktop_recording", audio_file_transcription_status: "pending", is_owner: true, general_access: "restricted", teamspace_id: null, has_transcript: false, transcript: null },
  { id: "m-2", title: "", created_at: kMeetingDate, duration_seconds: null, source: "upload", audio_file_transcription_status: "completed", is_owner: true, general_access: "restricted", teamspace_id: null, has_transcript: true, transcript: "Weekly sync" },
];
for (const locale of kLocales) kData.push(new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(Date.parse(kMeetingDate)));

function meetingPage(m: (typeof kMeetings)[number]) {
  window.history.replaceState(null, "", `/meetings/detail?id=${m.id}`);
  vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify(m), { status: 200, headers: { "Content-Type": "application/json" } })));
  return <ApplicationLayout><MeetingPage /></ApplicationLayout>;
}

const kChats = [{ id: "c-1", title: "Weekly sync", updated_at: new Date(Date.now() - 3 * 3600_000).toISOString() }];

// Each page or state, shown as the user meets it.
const kPages: Array<[string, (shell: FakeShell) => ReactNode, ((shell: FakeShell) => Promise<void>)?]> = [
  ["home page, signed in", () => <ApplicationLayout><HomePage /></ApplicationLayout>],
  ["home page while recording", () => (answer(true), <ApplicationLayout><HomePage /></ApplicationLayout>)],
  ["settings page", () => <ApplicationLayout><SettingsPage /></ApplicationLayout>],
  [
    "settings page with the integrations",
    () => {
      const registry = [{ id: "slack", name: "Slack", status: "not_connected" }, { id: "slack-2", name: "Slack", status: "connected" }];
      vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ results: registry }), { status: 200, headers: { "Content-Type": "application/json" } })));
      return <ApplicationLayout><SettingsPage><IntegrationsSettings /></SettingsPage></ApplicationLayout>;
    },
    async () => void (await advance(0)),
  ],
  [
    "meetings list",
    () => {
      vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ results: kMeetings }), { status: 200, headers: { "Content-Type": "application/json" } })));
      return <ApplicationLayout><MeetingsPage /></ApplicationLayout>;
    },
    async () => void (await advance(0)),
  ],
  ["meetings list, empty", () => <ApplicationLayout><MeetingsPage /></ApplicationLayout>, async () => void (await advance(0))],
  ["meeting page, pending", () => meetingPage(kMeetings[0]), async () => void (await advance(0))],
  ["meeting page, completed", () => meetingPage(kMeetings[1]), async () => void (await advance(0))],
  [
    "meeting page, sharing",
    () => meetingPage(kMeetings[1]),
    async () => {
      await advance(0);
      fireEvent.click(screen.getByRole("button", { name: /^⟦?(Share|Del|Dela|Zdieľať|Compartir)⟧?$/ }));
      await advance(0);
    },
  ],
  [
    "meeting page, delete confirmation",
    () => meetingPage(kMeetings[0]),
    async () => {
      await advance(0);
      fireEvent.click(screen.getByRole("button", { name: /^⟦?(Delete|Slet|Ta bort|Odstrániť|Eliminar)⟧?$/ }));
      await advance(0);
    },
  ],
  [
    "audio upload, failed",
    (s) => {
      s.on("plugin:dialog|open", () => Promise.reject(new Error("boom")));
      return <AudioUploadModal open onOpenChange={() => undefined} />;
    },
    async () => {
      fireEvent.click(screen.getAllByRole("button").at(-1)!);
      await advance(0);
    },
  ],
  [
    "environment switcher",
    () => <VersionDisplay reload={() => undefined} />,
    async () => {
      const label = screen.getByRole("button");
      for (let i = 0; i < 5; i++) fireEvent.click(label);
      await advance(0);
    },
  ],
  ["sign-in screen", () => <LoginPage redirect={false} />],
  ["sign-in error", () => <SignInErrorText text="Failed to open browser: boom" />],
  ["integration callback, asking", () => <ArcadeCallbackPage search="?flow_id=f-1" />, async () => void (await advance(0))],
  [
    "integration callback, connected",
    () => <ArcadeCallbackPage search="?flow_id=f-1" />,
    async () => {
      await advance(0);
      fireEvent.click(screen.getByTestId("arcade-confirm").querySelectorAll("button")[1]);
      await advance(0);
    },
  ],
  ["page that belongs in the browser", () => <BrowserOnlyPage />],
  [
    "chat input with attachment problems",
    (s) => {
      s.on("plugin:dialog|open", () => ["/d/agenda.pdf", "/d/run.exe"]);
      s.on("plugin:fs|read_file", () => [1]);
      vi.stubGlobal("fetch", vi.fn(async () => new Response("{}", { status: 415, headers: { "Content-Type": "application/json" } })));
      return <ChatWindow chatId={null} />;
    },
    async () => {
      fireEvent.click(screen.getByTestId("chat-attach"));
      await advance(0);
      await advance(0);
    },
  ],
  ["integration callback without a flow", () => <ArcadeCallbackPage search="" />],
  [
    "home page with the recording warnings",
    () => (answer(true), <ApplicationLayout><HomePage /></ApplicationLayout>),
    async (s) => {
      act(() => s.emit("recording-audio-refused", { transcription_id: "t-1", refused_seconds: 30, refused_chunks: 1 }));
      await advance(0);
    },
  ],
  ["sign-in waiting for the browser", () => <DesktopAuthWaiting />],
  ["browser approval without a code", (s) => (s.uninstall(), <DesktopAuthPage search="" />)],
  ["browser approval failed", () => <AuthorizationFailed message="" />],
  ["browser approval done", () => <DesktopAuthSuccess open={() => undefined} />, async () => void (await advance(5000))],
  ["forced update", () => <ForceUpdateDialog minVersion="9.0.0" />],
  ["update banner", () => <ForceUpdateBanner />],
  ["error inside the app", () => <ErrorBoundary><Boom /></ErrorBoundary>],
  ["error screen of the window", () => <RootErrorBoundary><Boom /></RootErrorBoundary>],
  ["not-found page", () => <NotFoundPage />],
  ["permission set-up", () => <PermissionSetupGuide isOpen onClose={() => undefined} onPermissionGranted={() => undefined} />],
  ["overlay, recording", () => (answer(true), <OverlayPage />)],
  ...(["show-notification-native", "show-meeting-end-notification-native", "show-auto-pause-reminder-native", "show-silence-warning-native"] as const).map(
    (event): (typeof kPages)[number] => [
      `notification card of ${event}`,
      () => <NotificationPage />,
      async (s) => {
        await advance(200);
        act(() => s.emit(event, { title: "mic_notification_meeting_detected", appName: "Zoom" }));
        await advance(600);
      },
    ],
  ),
  ["Ask panel, collapsed", () => <AskPellixPanelPage />],
  [
    "Ask panel, expanded",
    () => <AskPellixPanelPage />,
    async (s) => {
      act(() => s.emit("set-ask-pellix-panel-expanded", true));
      await advance(0);
    },
  ],
  ["Ask page", () => <AskPellixPage />],
  [
    "chat list with its menu",
    () => <ChatList chats={kChats} selectedChatId={null} onSelectChat={() => undefined} onDeleteChat={() => undefined} onNewChat={() => undefined} isDeleting={false} isLoading={false} />,
    async () => {
      const buttons = screen.getAllByRole("button");
      fireEvent.click(buttons[buttons.length - 1]);
      await advance(0);
    },
  ],
];

beforeEach(() => {
  vi.useFakeTimers({ shouldAdvanceTime: false });
  quietConsole();
  resetPlatformServicesForTests();
  resetPanelReadyForTests();
  shell = installFakeShell();
  answer(false);
  vi.stubGlobal("fetch", vi.fn(async (url: string) => new Response(JSON.stringify(String(url).includes("/api/chats/") ? kChats : {}), { status: 200, headers: { "Content-Type": "application/json" } })));
});

afterEach(() => {
  cleanup();
  shell.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe.each(kPages)("%s", (_, build, then) => {
  it("shows only texts of the catalogue", async () => {
    page(build(shell), kMarked, "en");
    await advance(0);
    await then?.(shell);
    expect(strayText(document.body).join("\n")).toBe("");
  });

  it.each(kLocales.filter((l) => l !== "en"))("shows no English text in %s", async (locale) => {
    page(build(shell), kCatalogues[locale], locale);
    await advance(0);
    await then?.(shell);
    expect(englishText(document.body, locale).join("\n")).toBe("");
  });
});

// The root error screen replaces the window, also before the page's texts have loaded: it loads
// the language's catalogue itself.
describe.each(kLocales.filter((l) => l !== "en"))("the root error screen in %s", (locale) => {
  it("shows no English text", async () => {
    resetPageCatalogueForTests();
    shell.on("get_effective_locale", () => locale);
    render(
      <RootErrorBoundary>
        <Boom />
      </RootErrorBoundary>,
    );
    await advance(0);
    await advance(0);
    expect(screen.getByRole("alert").textContent).toContain(kCatalogues[locale]["error.root.reload"]);
    expect(englishText(document.body, locale).join("\n")).toBe("");
  });
});
