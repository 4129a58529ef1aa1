import { afterEach, expect, it } from "vitest";

import type { ShellGlobals, ShellInternals } from "../shell/globals.ts";
import { check, type DownloadEvent } from "./updater.ts";

// A bridge that plays the native updater: progress under the page's channel name before the
// answer, resource ids handed out and taken back.
function installUpdaterBridge() {
  const calls: { cmd: string; payload: Record<string, unknown> }[] = [];
  const callbacks = new Map<number, (value: unknown) => void>();
  const listeners = new Map<string, number>();
  let next = 1;
  const internals: ShellInternals = {
    async invoke(cmd, payload) {
      const args = (payload ?? {}) as Record<string, unknown>;
      calls.push({ cmd, payload: args });
      switch (cmd) {
        case "plugin:event|listen":
          listeners.set(args.event as string, args.handler as number);
          return 100 + calls.length;
        case "plugin:event|unlisten":
          listeners.delete(args.event as string);
          return null;
        case "plugin:updater|check":
          return { rid: 7, currentVersion: "1.1.0", version: "1.2.0", date: null, body: "Fixes", rawJson: {} };
        case "plugin:updater|download": {
          const channel = (args.onEvent as { event: string }).event;
          const handler = callbacks.get(listeners.get(channel) ?? -1);
          handler?.({ event: channel, id: 1, payload: { event: "Started", data: { contentLength: 3 } } });
          handler?.({ event: channel, id: 1, payload: { event: "Finished" } });
          return 8;
        }
        default:
          return null;
      }
    },
    invokeAll: () => Promise.reject("not used by the updater"),
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn as (value: unknown) => void);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    dispatch() {},
  };
  (globalThis as unknown as ShellGlobals).__PELLIX_INTERNALS__ = internals;
  return { calls, listeners };
}

afterEach(() => {
  delete (globalThis as unknown as ShellGlobals).__PELLIX_INTERNALS__;
});

it("downloads with progress on its own channel, installs by both ids and closes the update", async () => {
  const bridge = installUpdaterBridge();
  const update = await check();
  expect(update?.version).toBe("1.2.0");
  await expect(update!.install()).rejects.toThrow("not been downloaded");

  const events: DownloadEvent[] = [];
  await update!.download((e) => events.push(e));
  expect(events.map((e) => e.event)).toEqual(["Started", "Finished"]);
  // The channel's listener is gone once the download has answered.
  expect(bridge.listeners.size).toBe(0);

  await update!.install();
  await update!.close();
  const updaterCalls = bridge.calls.filter((c) => !c.cmd.startsWith("plugin:event|"));
  expect(updaterCalls.map((c) => c.cmd)).toEqual([
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:resources|close",
  ]);
  expect(updaterCalls[1].payload).toEqual({ onEvent: { event: expect.stringMatching(/^updater-progress-/) }, rid: 7 });
  expect(updaterCalls[2].payload).toEqual({ updateRid: 7, bytesRid: 8 });
  expect(updaterCalls[3].payload).toEqual({ rid: 7 });
});
