// The objects the desktop shell injects at document start into pages of the program's own
// origin ("pellix-app://localhost"). Pages of any other origin never get them.
//
//   __PELLIX_INTERNALS__  the bridge: invoke, callbacks and the event dispatcher
//   __PELLIX_METADATA__   facts about this page's window (its label)
//   __PELLIX__            reserved for a public script interface (not injected by this program)

export interface InvokeOptions {
  headers?: Record<string, string>;
}

// One invoke of a batch (ShellInternals.invokeAll).
export interface InvokeCall {
  cmd: string;
  payload?: unknown;
  options?: InvokeOptions;
}

// What the native side delivers to a listener registered through "plugin:event|listen".
export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export interface ShellInternals {
  // Sends one invoke; resolves with the JSON answer, rejects with the error text.
  invoke(cmd: string, payload?: unknown, options?: InvokeOptions): Promise<unknown>;
  // Sends several invokes in one message; resolves with their answers in order once the last is
  // in, rejects with the first error text in order.
  invokeAll(calls: readonly InvokeCall[]): Promise<unknown[]>;
  // Registers a callback the native side can address by the returned id.
  transformCallback<T>(fn: (value: T) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  // Called by the native side only.
  dispatch(delivery: { event: string; id: number; handler: number; payload: unknown }): void;
}

export interface ShellMetadata {
  currentWindow: { label: string };
}

export interface ShellGlobals {
  __PELLIX__?: unknown;
  __PELLIX_INTERNALS__?: ShellInternals;
  __PELLIX_METADATA__?: ShellMetadata;
}

export function shellGlobals(): ShellGlobals {
  return globalThis as unknown as ShellGlobals;
}
