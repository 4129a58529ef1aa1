// The contract between the pages and the native side: every command the pages invoke, with the
// exact argument keys and the answer type, and every event the pages listen to or emit, with its
// payload. Callers go through `call`, `listenTo`, `subscribe` and `emitEvent` so that a name or a
// key cannot be misspelt. Every use is inside the desktop shell only (see `isDesktopShell`).
//
// Listener life: a listener belongs to the component that registered it and is removed when it
// unmounts; when the component is gone before the registration finished, the listener is removed
// as soon as it completes (`subscribe`). A failed registration is logged and the caller goes on.
import { currentWindowLabel, emit, emitTo, invoke, invokeAll, listen, type EventMessage, type ListenOptions, type UnlistenFn } from "./bridge";

export interface AuthRequest {
  desktop_auth_token: string;
  auth_url: string;
  expires_in: number;
}

export interface AuthStatus {
  status: string;
  user_token?: string | null;
  user?: unknown;
}

export type StoredAuth = [string, unknown] | null;

export interface VersionCheckResponse {
  supported: boolean;
  min_version: string;
}

export interface RecordingStateInfo {
  is_recording: boolean;
  is_paused: boolean;
  // While recording: neither the microphone nor the computer's sound is being captured, and the
  // capture is being reopened.
  capture_interrupted?: boolean;
  transcription_id: string | null;
  is_finalizing: boolean;
  is_discarding: boolean;
  finalization_failed: boolean;
  discard_failed: boolean;
  failed_chunks_count: number;
  // Seconds of the last recording that the service refused for good.
  refused_seconds: number;
  // Chunks of the recording that could not be written to disk and are held in memory only, and
  // the seconds of audio they hold.
  memory_only_chunks: number;
  memory_only_seconds: number;
  // Seconds of the recording that wait on this computer for delivery, and why they wait (null:
  // nothing stands in the way).
  waiting_seconds: number;
  delivery_stall: DeliveryStall | null;
  // Seconds of the recording known to be lost on this computer (read back empty or short).
  lost_seconds: number;
  // The last write of the recording to the disk failed (a full disk).
  disk_write_failed: boolean;
  active_mic_name: string | null;
}

// What stands in the way of delivering a recording: no connection (or the service failing), the
// service refusing a part of it, or the sign-in no longer accepted.
export type DeliveryStall = "offline" | "refused" | "sign_in";

export interface AppInfo {
  name: string;
  pid: number;
  icon: string | null;
}

export interface DeviceSwitchArgs {
  mic_device: string | null;
  system_device?: string | null;
}

// What became of the two global shortcuts on this desktop; "unavailable" when none works.
export interface GlobalShortcutsStatus {
  state: "pending" | "bound" | "unavailable";
  via: string | null;
  reason: string | null;
  shortcuts: { shortcut: string; bound: boolean; reason: string | null }[];
}

export type ChatTransferDirection = "main-to-panel" | "panel-to-main";

export interface DialogFilter {
  name: string;
  extensions: string[];
}

type NoArgs = Record<string, never>;
type Cmd<A, R> = { args: A; answer: R };

// Native commands the pages invoke, by name.
export interface NativeCommands {
  log_from_webview: Cmd<{ level: "error" | "warn"; message: string }, null>;
  init_sentry_with_dsn: Cmd<{ dsn: string; environment: string; release: string; buildTarget: string }, null>;
  set_user_context: Cmd<{ userId: string | null; username: string | null; email: string | null }, null>;
  get_web_app_base_url: Cmd<NoArgs, string>;
  get_available_api_urls: Cmd<NoArgs, [string, string][]>;
  get_current_api_url: Cmd<NoArgs, string>;
  set_api_url: Cmd<{ url: string }, null>;
  get_color_theme: Cmd<NoArgs, string>;
  set_color_theme: Cmd<{ theme: "light" | "dark" | "system" }, null>;
  get_overlay_enabled: Cmd<NoArgs, boolean>;
  set_overlay_enabled: Cmd<{ enabled: boolean }, null>;
  set_ask_pellix_panel_restriction: Cmd<{ restricted: boolean }, null>;
  get_effective_locale: Cmd<NoArgs, string>;
  set_user_locale: Cmd<{ locale: string }, null>;
  check_min_version: Cmd<NoArgs, VersionCheckResponse>;
  restart_after_update: Cmd<NoArgs, never>;
  request_desktop_auth: Cmd<NoArgs, AuthRequest>;
  check_auth_status: Cmd<NoArgs, AuthStatus>;
  open_browser: Cmd<{ url: string }, null>;
  get_stored_auth: Cmd<NoArgs, StoredAuth>;
  clear_auth: Cmd<NoArgs, null>;
  is_authenticated: Cmd<NoArgs, boolean>;
  handle_login_completion: Cmd<NoArgs, null>;
  handle_logout: Cmd<NoArgs, null>;
  start_mic_monitoring_after_permissions: Cmd<NoArgs, null>;
  start_recording: Cmd<NoArgs, null>;
  stop_recording: Cmd<NoArgs, null>;
  pause_recording: Cmd<NoArgs, null>;
  resume_recording: Cmd<NoArgs, null>;
  is_recording: Cmd<NoArgs, boolean>;
  is_paused: Cmd<NoArgs, boolean>;
  discard_recording: Cmd<NoArgs, null>;
  reset_recording_state: Cmd<NoArgs, null>;
  switch_recording_devices: Cmd<{ args: DeviceSwitchArgs }, null>;
  get_recording_state: Cmd<NoArgs, RecordingStateInfo>;
  get_mic_devices: Cmd<NoArgs, string[]>;
  get_default_mic_name: Cmd<NoArgs, string>;
  start_mic_monitoring: Cmd<NoArgs, null>;
  stop_mic_monitoring: Cmd<NoArgs, null>;
  is_mic_monitoring_active: Cmd<NoArgs, boolean>;
  handle_start_recording_from_notification: Cmd<NoArgs, null>;
  check_microphone_permission: Cmd<NoArgs, boolean>;
  check_screen_capture_permission: Cmd<NoArgs, boolean>;
  trigger_microphone_permission_request: Cmd<NoArgs, null>;
  trigger_screen_capture_permission_request: Cmd<NoArgs, null>;
  open_microphone_settings: Cmd<NoArgs, null>;
  open_screen_capture_settings: Cmd<NoArgs, null>;
  show_main_window: Cmd<NoArgs, null>;
  hide_main_window: Cmd<NoArgs, null>;
  update_overlay_visibility: Cmd<NoArgs, null>;
  set_overlay_to_default_position: Cmd<NoArgs, null>;
  is_auto_start_enabled: Cmd<NoArgs, boolean>;
  enable_auto_start: Cmd<NoArgs, null>;
  disable_auto_start: Cmd<NoArgs, null>;
  store_chat_transfer: Cmd<{ direction: ChatTransferDirection; payload: string }, null>;
  get_pending_chat_transfer: Cmd<{ direction: "panel-to-main" }, string | null>;
  start_screenshot_capture: Cmd<NoArgs, string | null>;
  capture_context_screenshot: Cmd<{ pid: number | null }, string | null>;
  get_pending_screenshot: Cmd<NoArgs, string | null>;
  get_focused_app: Cmd<NoArgs, AppInfo | null>;
  get_running_apps: Cmd<NoArgs, AppInfo[]>;
  get_app_icon: Cmd<{ pid: number }, string | null>;
  capture_app_context_by_pid: Cmd<{ pid: number }, string | null>;
  check_accessibility_permission: Cmd<NoArgs, boolean>;
  open_accessibility_settings: Cmd<NoArgs, null>;
  show_ask_pellix_panel: Cmd<NoArgs, null>;
  hide_ask_pellix_panel: Cmd<NoArgs, null>;
  close_ask_pellix_panel: Cmd<NoArgs, null>;
  set_ask_pellix_panel_expanded: Cmd<{ expanded: boolean }, null>;
  ask_pellix_panel_react_ready: Cmd<NoArgs, null>;
  init_notification_panel: Cmd<NoArgs, null>;
  notification_react_ready: Cmd<NoArgs, null>;
  close_notification_panel: Cmd<NoArgs, null>;
  test_notification_native: Cmd<NoArgs, null>;
  get_global_shortcuts_status: Cmd<NoArgs, GlobalShortcutsStatus>;
}

// Plug-in commands the pages invoke directly (the event plug-in goes through bridge.ts).
export interface PluginCommands {
  "plugin:app|version": Cmd<NoArgs, string>;
  "plugin:deep-link|get_current": Cmd<NoArgs, string[] | null>;
  "plugin:dialog|open": Cmd<
    { options: { multiple: boolean; filters: DialogFilter[] } },
    string | string[] | null
  >;
  "plugin:dialog|save": Cmd<{ options: { defaultPath?: string; filters: DialogFilter[] } }, string | null>;
  "plugin:fs|read_file": Cmd<{ path: string }, ArrayBuffer | number[]>;
  "plugin:updater|check": Cmd<NoArgs, unknown>;
  "plugin:updater|download": Cmd<{ onEvent: unknown; rid: number }, null>;
  "plugin:updater|install": Cmd<{ updateRid: number; bytesRid: number }, null>;
  "plugin:updater|download_and_install": Cmd<{ onEvent: unknown; rid: number }, null>;
  "plugin:resources|close": Cmd<{ rid: number }, null>;
  "plugin:window|start_dragging": Cmd<NoArgs, null>;
  "plugin:window|internal_toggle_maximize": Cmd<NoArgs, null>;
}

export type Commands = NativeCommands & PluginCommands;
export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]["args"];
export type AnswerOf<K extends CommandName> = Commands[K]["answer"];

// Invokes one command of the catalogue. Commands without arguments take none here and send an
// empty object.
export function call<K extends CommandName>(
  cmd: K,
  ...args: ArgsOf<K> extends NoArgs ? [] : [ArgsOf<K>]
): Promise<AnswerOf<K>> {
  return invoke<AnswerOf<K>>(cmd, (args[0] ?? kNoArgs) as Record<string, unknown>);
}

// The arguments of every command called without any: one object, never written to.
const kNoArgs: Record<string, unknown> = Object.freeze({});

type BareCommandName = { [K in CommandName]: ArgsOf<K> extends NoArgs ? K : never }[CommandName];
export type BareCalls<K extends readonly BareCommandName[]> = readonly { readonly cmd: K[number] }[] & {
  readonly [I in keyof K]: { readonly cmd: K[I] };
};

// A list of commands without arguments, asked together by `callAll`: made once (frozen), so that
// the bridge sends the same message text every time it is asked.
export function bareCalls<const K extends readonly BareCommandName[]>(...cmds: K): BareCalls<K> {
  return Object.freeze(cmds.map((cmd) => Object.freeze({ cmd }))) as unknown as BareCalls<K>;
}

// Asks the commands of `calls` in one message to the native side (one answer back): resolves
// with their answers in order, rejects with the first error.
export function callAll<const K extends readonly BareCommandName[]>(
  calls: BareCalls<K>,
): Promise<{ -readonly [I in keyof K]: AnswerOf<K[I]> }> {
  return invokeAll(calls) as Promise<{ -readonly [I in keyof K]: AnswerOf<K[I]> }>;
}

// The file-system plug-in's text write: the text is the body, path and options go in the headers.
export function writeTextFile(path: string, text: string): Promise<null> {
  return invoke<null>("plugin:fs|write_text_file", new TextEncoder().encode(text), {
    headers: { path: encodeURIComponent(path), options: JSON.stringify({}) },
  });
}

// Events the pages receive, by name, with the payload as the pages read it.
export interface ListenedEvents {
  "global-shortcuts-status": GlobalShortcutsStatus;
  "auth-state-changed": null;
  "navigate-to-ask-pellix": null;
  "locale-changed": string;
  "version-unsupported": string;
  "main-window-shown": null;
  "recording-finalized": { transcription_id: string } | null;
  "recording-discarded": { transcription_id: string } | null;
  "recording-audio-refused": { transcription_id: string; refused_seconds: number; refused_chunks: number } | null;
  "transcription-session-started": { transcription_id: string } | null;
  "capture-failure": { stage: string; action: string };
  "capture-failure-resolved": { stage: string; action: string; cleanup: string; transcription_id: string | null };
  "capture-degraded": { source: string };
  "recording-silence-warning": null;
  "recording-silence-recovered": null;
  "mic-level": number;
  "show-notification-native": { title: string; appName: string };
  "show-meeting-end-notification-native": { title: string; appName: string; isMeetingEnd: true };
  "show-auto-pause-reminder-native": { isAutoPauseReminder: true };
  "show-silence-warning-native": { isSilenceWarning: true };
  "show-ask-pellix-panel": null;
  "set-ask-pellix-panel-expanded": boolean;
  "main-to-panel-transfer-ready": string;
  "panel-to-main-transfer-ready": string;
  "screenshot-ready": string;
  "deep-link://new-url": string[];
  // The colour scheme behind `prefers-color-scheme` may have changed (the shell's own event).
  "color-scheme-changed": null;
}

// The labels of the program's four windows.
export const kWindowLabels = ["main", "overlay", "notification", "ask-pellix-panel"] as const;

// Events the pages send: to all windows, or to every window but the sender's own.
export interface EmittedEvents {
  "locale-changed": { target: "all"; payload: string };
  "auth-state-changed": { target: "others"; payload: null };
}

export type ListenedEvent = keyof ListenedEvents;

export function listenTo<E extends ListenedEvent>(
  event: E,
  handler: (payload: ListenedEvents[E], message: EventMessage<ListenedEvents[E]>) => void,
  options?: ListenOptions,
): Promise<UnlistenFn> {
  return listen<ListenedEvents[E]>(event, (message) => handler(message.payload, message), options);
}

// What a subscription may add to the registration's own options: `failure`, the words after
// the tag in the line that logs a refused registration (default "Failed to listen to {event}:").
export interface SubscribeOptions extends ListenOptions {
  failure?: string;
}

// Registers a listener and returns at once a function that removes it. Removing before the
// registration has completed removes the listener as soon as it does. A refused registration is
// logged with `tag`; the page goes on without the event. `onSettled`, when given, runs once the
// registration has completed or failed. `options` go to the registration (see `listen`).
export function subscribe<E extends ListenedEvent>(
  event: E,
  handler: (payload: ListenedEvents[E]) => void,
  tag = "[events]",
  onSettled?: () => void,
  options?: SubscribeOptions,
): UnlistenFn {
  let unlisten: UnlistenFn | undefined;
  let disposed = false;
  const { failure = `Failed to listen to ${event}:`, ...listenOptions } = options ?? {};
  listenTo(
    event,
    (payload) => {
      if (!disposed) handler(payload);
    },
    options ? listenOptions : undefined,
  )
    .then(
      (fn) => {
        if (disposed) fn();
        else unlisten = fn;
      },
      (error) => console.error(`${tag} ${failure}`, error),
    )
    .finally(() => onSettled?.());
  return () => {
    disposed = true;
    unlisten?.();
  };
}

export function emitEvent<E extends keyof EmittedEvents>(event: E, payload: EmittedEvents[E]["payload"]): Promise<void> {
  if (targetOf(event) === "all") return emit(event, payload);
  let own: string | null = null;
  try {
    own = currentWindowLabel();
  } catch {
    // without a label every window is told, the sender's own included
  }
  const others = kWindowLabels.filter((label) => label !== own);
  return Promise.all(others.map((label) => emitTo(label, event, payload))).then(() => undefined);
}

function targetOf(event: keyof EmittedEvents): "all" | "others" {
  const targets: { [E in keyof EmittedEvents]: EmittedEvents[E]["target"] } = {
    "locale-changed": "all",
    "auth-state-changed": "others",
  };
  return targets[event];
}

// Time limits on calls, in milliseconds. When the limit passes first the caller goes on as if
// the call had failed with the time-out text, and the late answer is dropped.
export const kCallTimeLimits = {
  is_authenticated: 3000,
  get_stored_auth: 3000,
  check_min_version: 7000,
  first_check_microphone_permission: 1000,
} as const;

// Races `promise` against a timer of `ms`; the timer's failure reads
// "Operation timed out after {ms}ms". The timer is cleared when the promise settles first.
export function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`Operation timed out after ${ms}ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
