// The page side of the native bridge, as the rest of the pages use it: invoke a command, listen
// to and emit events, read the window label, and tell whether the page runs in a program window.
//
// Until the shell's own page library is in the tree this module speaks to the injected globals
// directly; it keeps the same names so that callers do not change when it re-exports that
// library. Everything here runs on the page's single script thread.

export type UnlistenFn = () => void;

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

interface Internals {
  invoke(cmd: string, payload?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  transformCallback(fn: (message: never) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

interface Metadata {
  currentWindow: { label: string };
}

type ShellGlobals = {
  __PELLIX__?: unknown;
  __PELLIX_INTERNALS__?: Internals;
  __PELLIX_METADATA__?: Metadata;
};

function globals(): ShellGlobals {
  return globalThis as unknown as ShellGlobals;
}

// True when any of the three objects the program injects into its pages (the public script
// interface, the internals object, the metadata object) is present.
export function isDesktopShell(): boolean {
  const g = globals();
  return g.__PELLIX__ !== undefined || g.__PELLIX_INTERNALS__ !== undefined || g.__PELLIX_METADATA__ !== undefined;
}

// True when the internals object is present: the log forwarding needs it to send anything.
export function hasShellInternals(): boolean {
  return globals().__PELLIX_INTERNALS__ !== undefined;
}

function internals(): Internals {
  const value = globals().__PELLIX_INTERNALS__;
  if (!value) throw new Error("not running inside the desktop shell");
  return value;
}

// Invokes a command with one argument object (an empty one when none is given). Resolves with
// the command's JSON answer; rejects with the command's error text or the bridge's refusal.
export function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> | Uint8Array = {},
  options?: { headers?: Record<string, string> },
): Promise<T> {
  try {
    return internals().invoke(cmd, args, options) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// Registers a listener for every emission of `event` that reaches this window. Resolves with the
// function that removes it; rejects when the registration is refused.
export async function listen<T>(event: string, handler: (message: EventMessage<T>) => void): Promise<UnlistenFn> {
  const bridge = internals();
  const callback = bridge.transformCallback(handler as (message: never) => void);
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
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

// Emits to every window, this one included.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit", { event, payload: payload ?? null });
}

// Emits to the windows labelled `label`.
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload: payload ?? null });
}

// The label of the window showing this page; throws when it cannot be read.
export function currentWindowLabel(): string {
  const label = globals().__PELLIX_METADATA__?.currentWindow?.label;
  if (typeof label !== "string") throw new Error("window label unavailable");
  return label;
}
