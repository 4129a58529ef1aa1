// A stand-in for the program's native side behind the injected page globals: scripted command
// answers, a record of every call, and event delivery to the page's registered listeners.
type Handler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  on(cmd: string, handler: Handler): void;
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  // The commands of each message that carried several (ShellInternals.invokeAll), in order.
  batches: string[][];
  names(): string[];
  argsOf(cmd: string): Record<string, unknown>[];
  emit(event: string, payload?: unknown): void;
  // Delivers to every listener of `event` whatever its spacing (a delivery that came late).
  deliver(event: string, payload?: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export function installFakeShell({ label = "main" as string | null } = {}): FakeShell {
  const handlers = new Map<string, Handler>();
  const calls: FakeShell["calls"] = [];
  const callbacks = new Map<number, (message: unknown) => void>();
  // A listener with a spacing gets no emission sooner than that after its last delivery, as in
  // the shell.
  const listeners = new Map<number, { event: string; handler: number; spacingMs: number; last: number }>();
  let nextCallback = 1;
  let nextListener = 1;

  const batches: string[][] = [];
  const internals = {
    // One message, one answer: every invoke's answer once the last is in, the first error in
    // order, as in the shell.
    invokeAll(list: readonly { cmd: string; payload?: unknown }[]) {
      batches.push(list.map((c) => c.cmd));
      return Promise.all(list.map((c) => internals.invoke(c.cmd, c.payload)));
    },
    invoke(cmd: string, payload: unknown) {
      const args = (payload ?? {}) as Record<string, unknown>;
      calls.push({ cmd, args });
      if (cmd === "plugin:event|listen") {
        // A handler of this name, when given, may refuse the registration by throwing.
        const refuse = handlers.get(cmd);
        if (refuse) {
          try {
            refuse(args);
          } catch (error) {
            return Promise.reject(error);
          }
        }
        const id = nextListener++;
        const spacingMs = typeof args.spacingMs === "number" ? args.spacingMs : 0;
        listeners.set(id, { event: String(args.event), handler: Number(args.handler), spacingMs, last: Number.NEGATIVE_INFINITY });
        return Promise.resolve(id);
      }
      if (cmd === "plugin:event|unlisten") {
        listeners.delete(Number(args.eventId));
        return Promise.resolve(null);
      }
      const handler = handlers.get(cmd);
      if (!handler) return Promise.reject(`Command ${cmd} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    transformCallback(fn: (message: unknown) => void) {
      const id = nextCallback++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
  };
  const g = globalThis as Record<string, unknown>;
  g.__PELLIX_INTERNALS__ = internals;
  if (label !== null) g.__PELLIX_METADATA__ = { currentWindow: { label } };
  handlers.set("log_from_webview", () => null);
  handlers.set("plugin:event|emit_to", () => null);

  return {
    on: (cmd, handler) => void handlers.set(cmd, handler),
    calls,
    batches,
    names: () => calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:event|") && c !== "log_from_webview"),
    argsOf: (cmd) => calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit(event, payload = null) {
      const now = Date.now();
      for (const [id, l] of listeners) {
        if (l.event !== event || now - l.last < l.spacingMs) continue;
        l.last = now;
        callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    deliver(event, payload = null) {
      for (const [id, l] of listeners) {
        if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
      }
    },
    listenerCount: (event) => [...listeners.values()].filter((l) => l.event === event).length,
    uninstall() {
      delete g.__PELLIX_INTERNALS__;
      delete g.__PELLIX_METADATA__;
    },
  };
}

// A promise that never settles: a native command that does not answer.
export function never<T>(): Promise<T> {
  return new Promise<T>(() => undefined);
}
