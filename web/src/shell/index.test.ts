import { afterEach, describe, expect, it } from "vitest";

import { currentWindowLabel, emit, emitTo, invoke, isDesktopShell, listen } from "./index.ts";
import type { ShellGlobals, ShellInternals } from "./globals.ts";

// A stand-in for the injected bridge: records invokes, answers them, and dispatches like the
// native side does.
function installBridge(answer: (cmd: string, payload: unknown) => unknown) {
  const calls: { cmd: string; payload: unknown }[] = [];
  const callbacks = new Map<number, (value: unknown) => void>();
  let next = 1;
  const internals: ShellInternals = {
    invoke(cmd, payload) {
      calls.push({ cmd, payload });
      try {
        return Promise.resolve(answer(cmd, payload));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    invokeAll(list) {
      return Promise.all(list.map((c) => internals.invoke(c.cmd, c.payload)));
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn as (value: unknown) => void);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    dispatch(delivery) {
      callbacks.get(delivery.handler)?.({ event: delivery.event, id: delivery.id, payload: delivery.payload });
    },
  };
  const g = globalThis as unknown as ShellGlobals;
  g.__PELLIX_INTERNALS__ = internals;
  g.__PELLIX_METADATA__ = { currentWindow: { label: "overlay" } };
  return { calls, callbacks, internals };
}

afterEach(() => {
  const g = globalThis as unknown as ShellGlobals;
  delete g.__PELLIX_INTERNALS__;
  delete g.__PELLIX_METADATA__;
});

describe("outside the shell", () => {
  it("is not the shell and every call rejects", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("is_recording")).rejects.toThrow("not running inside the desktop shell");
    expect(() => currentWindowLabel()).toThrow();
  });
});

describe("inside the shell", () => {
  it("invokes with an empty argument object by default and reads the label", async () => {
    const bridge = installBridge(() => true);
    expect(isDesktopShell()).toBe(true);
    expect(currentWindowLabel()).toBe("overlay");
    await expect(invoke<boolean>("is_recording")).resolves.toBe(true);
    expect(bridge.calls).toEqual([{ cmd: "is_recording", payload: {} }]);
  });

  it("passes the native rejection text through", async () => {
    installBridge((cmd) => {
      throw `Command ${cmd} not found`;
    });
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("listens, receives dispatched events and unlistens once", async () => {
    const bridge = installBridge((cmd) => (cmd === "plugin:event|listen" ? 42 : null));
    const got: unknown[] = [];
    const stop = await listen<number>("mic-level", (m) => got.push(m.payload));
    const handler = (bridge.calls[0].payload as { handler: number }).handler;
    expect(bridge.calls[0]).toEqual({
      cmd: "plugin:event|listen",
      payload: { event: "mic-level", target: { kind: "Any" }, handler },
    });
    bridge.internals.dispatch({ event: "mic-level", id: 42, handler, payload: 0.5 });
    expect(got).toEqual([0.5]);
    stop();
    stop();
    expect(bridge.calls.filter((c) => c.cmd === "plugin:event|unlisten")).toEqual([
      { cmd: "plugin:event|unlisten", payload: { event: "mic-level", eventId: 42 } },
    ]);
    bridge.internals.dispatch({ event: "mic-level", id: 42, handler, payload: 1 });
    expect(got).toEqual([0.5]);
  });

  it("drops the callback when the registration is refused", async () => {
    const bridge = installBridge(() => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    await expect(listen("x", () => undefined)).rejects.toBe("Command plugin:event|listen not allowed by ACL");
    expect(bridge.callbacks.size).toBe(0);
  });

  it("emits to all windows and to one label", async () => {
    const bridge = installBridge(() => null);
    await emit("locale-changed", "da-DK");
    await emitTo("ask-pellix-panel", "auth-state-changed");
    expect(bridge.calls).toEqual([
      { cmd: "plugin:event|emit", payload: { event: "locale-changed", payload: "da-DK" } },
      {
        cmd: "plugin:event|emit_to",
        payload: { target: { kind: "AnyLabel", label: "ask-pellix-panel" }, event: "auth-state-changed", payload: null },
      },
    ]);
  });
});
