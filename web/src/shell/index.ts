// The page side of the desktop shell: invoke native commands, listen to and emit events, read
// this window's label, and tell whether the page runs inside the shell at all.
//
// It speaks only to the bridge the shell injects (see globals.ts). Outside the shell (the same
// pages served as a web site) `isDesktopShell()` is false and every call rejects. Runs on the
// page's one script thread; nothing here is shared between pages.
import { shellGlobals, type EventMessage, type InvokeCall, type InvokeOptions, type ShellInternals } from "./globals.ts";

export type { EventMessage, InvokeCall, InvokeOptions } from "./globals.ts";

export type UnlistenFn = () => void;

// True when any of the three objects the shell injects is present on the page.
export function isDesktopShell(): boolean {
  const g = shellGlobals();
  return (
    g.__PELLIX__ !== undefined || g.__PELLIX_INTERNALS__ !== undefined || g.__PELLIX_METADATA__ !== undefined
  );
}

function internals(): ShellInternals {
  const value = shellGlobals().__PELLIX_INTERNALS__;
  if (!value) throw new Error("not running inside the desktop shell");
  return value;
}

// Invokes a command. `args` is the argument object (an empty one when none is given), or a raw
// byte body. Resolves with the command's JSON answer; rejects with its error text, or with the
// shell's "Command {} not found", invalid-argument or "Command {} not allowed by ACL" text.
export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> | Uint8Array | ArrayBuffer = {},
  options?: InvokeOptions,
): Promise<T> {
  try {
    return internals().invoke(cmd, args, options) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Invokes several commands in one message to the native side and one answer back, as when a
// page asks them all in the same turn: resolves with their answers in order once the last is
// in; rejects with the first error in order. A frozen list of frozen calls without arguments or
// headers is made into its message once.
export function invokeAll(calls: readonly InvokeCall[]): Promise<unknown[]> {
  try {
    return internals().invokeAll(calls);
  } catch (e) {
    return Promise.reject(e);
  }
}

// Listens to every emission of `event` that reaches this window (emitted to all windows or to
// this window's label). Resolves with the function that removes the listener; rejects when the
// shell refuses the registration (an invalid event name, for example). Event names are
// lower-case letters, digits, '-', ':' and '/'. `spacingMs`: the shell delivers at most one
// emission in that time (the next one after it has passed), so that a frequent event does not
// wake the page more often than it uses it.
export interface ListenOptions {
  spacingMs?: number;
}

export async function listen<T>(
  event: string,
  handler: (message: EventMessage<T>) => void,
  { spacingMs }: ListenOptions = {},
): Promise<UnlistenFn> {
  const bridge = internals();
  const callback = bridge.transformCallback<EventMessage<T>>(handler);
  let eventId: number;
  try {
    const args: Record<string, unknown> = { event, target: { kind: "Any" }, handler: callback };
    if (spacingMs !== undefined) args.spacingMs = spacingMs;
    eventId = await invoke<number>("plugin:event|listen", args);
  } catch (e) {
    bridge.unregisterCallback(callback);
    throw e;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    bridge.unregisterCallback(callback);
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}

// Removes a listener registered by `listen` (the same as calling its UnlistenFn).
export function unlisten(unlistenFn: UnlistenFn): void {
  unlistenFn();
}

// Emits to every window, this one included, and to the native listeners.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

// Emits to the windows labelled `label` (and the native listeners).
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload: payload ?? null });
}

// The label of the window showing this page ("main", "overlay"...); throws outside the shell.
export function currentWindowLabel(): string {
  const label = shellGlobals().__PELLIX_METADATA__?.currentWindow?.label;
  if (typeof label !== "string") throw new Error("window label unavailable");
  return label;
}

// The program's package version, through the shell's "plugin:app|version".
export function getVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}
