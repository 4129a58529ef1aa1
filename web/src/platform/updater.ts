// The page side of the updater plug-in: look for an update, download it with progress, install
// it, and release the native objects behind it.
//
// Native contract (see desktop/src/setup/updater_plugin.h):
//   "plugin:updater|check" {}                                  -> null | UpdateMetadata
//   "plugin:updater|download" {onEvent, rid}                   -> the bytes' rid
//   "plugin:updater|install" {updateRid, bytesRid}             -> null
//   "plugin:updater|download_and_install" {onEvent, rid}       -> null
//   "plugin:resources|close" {rid}                             -> null (also frees downloaded bytes)
// `onEvent` is {event: name}: the native side emits DownloadEvent values under that name to this
// window only, all before the call's answer. Failures reject with the updater's error text.
//
// Runs on the page's one script thread.
import { invoke, listen } from "../shell/index.ts";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

let nextChannel = 1;

// Runs `call` with a fresh progress channel that forwards to `onEvent`; the listener is removed
// once the call has settled (every progress event arrives before the answer).
async function withChannel<T>(
  onEvent: ((event: DownloadEvent) => void) | undefined,
  call: (channel: { event: string }) => Promise<T>,
): Promise<T> {
  const event = `updater-progress-${nextChannel++}-${Math.floor(Math.random() * 1e9)}`;
  const unlisten = await listen<DownloadEvent>(event, (message) => onEvent?.(message.payload));
  try {
    return await call({ event });
  } finally {
    unlisten();
  }
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: Record<string, unknown>;
  private bytesRid: number | null = null;

  constructor(metadata: UpdateMetadata) {
    this.rid = metadata.rid;
    this.currentVersion = metadata.currentVersion;
    this.version = metadata.version;
    this.date = metadata.date;
    this.body = metadata.body;
    this.rawJson = metadata.rawJson;
  }

  // Downloads and verifies the package; install() then installs it.
  async download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    this.bytesRid = await withChannel(onEvent, (channel) =>
      invoke<number>("plugin:updater|download", { onEvent: channel, rid: this.rid }),
    );
  }

  // Installs what download() fetched.
  async install(): Promise<void> {
    if (this.bytesRid === null) throw new Error("the update has not been downloaded");
    await invoke("plugin:updater|install", { updateRid: this.rid, bytesRid: this.bytesRid });
  }

  async downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    await withChannel(onEvent, (channel) =>
      invoke("plugin:updater|download_and_install", { onEvent: channel, rid: this.rid }),
    );
  }

  // Releases the native update object and any bytes downloaded for it.
  async close(): Promise<void> {
    this.bytesRid = null;
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

// Asks the update endpoint; resolves with null when nothing newer is offered.
export async function check(): Promise<Update | null> {
  const metadata = await invoke<UpdateMetadata | null>("plugin:updater|check");
  return metadata ? new Update(metadata) : null;
}
