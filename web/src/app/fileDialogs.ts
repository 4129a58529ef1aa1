// The native file dialogs of the general pages inside the shell: choosing an audio file to
// upload, saving a transcript, and choosing chat attachments. Each chosen file is read through
// the file-system plug-in.
import { apiClientConfig } from "../auth/apiClient";
import { call, writeTextFile } from "../platform/commands";

export interface PickedFile {
  name: string;
  type: string;
  bytes: Uint8Array;
}

const kAudioTypes: Record<string, string> = {
  mp3: "audio/mpeg",
  wav: "audio/wav",
  m4a: "audio/m4a",
  aac: "audio/aac",
  ogg: "audio/ogg",
  webm: "audio/webm",
  flac: "audio/flac",
};

export const kChatAttachmentTypes: Record<string, string> = {
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  png: "image/png",
  gif: "image/gif",
  webp: "image/webp",
  pdf: "application/pdf",
  docx: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  doc: "application/msword",
  txt: "text/plain",
  md: "text/markdown",
  csv: "text/csv",
  pptx: "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  xlsx: "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  html: "text/html",
  htm: "text/html",
  json: "application/json",
  jsonl: "application/x-ndjson",
};

function lastComponent(path: string): string {
  return path.split(/[/\\]/).pop() ?? "";
}

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export function audioTypeOf(name: string): string {
  return kAudioTypes[extensionOf(name)] ?? "audio/mpeg";
}

async function readPicked(path: string, fallbackName: string, type: string): Promise<PickedFile> {
  const data = await call("plugin:fs|read_file", { path });
  const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data);
  return { name: lastComponent(path) || fallbackName, type, bytes };
}

// Why choosing an audio file failed: the dialog did not open, or the chosen file could not be
// read.
export class AudioPickError extends Error {
  readonly kind: "picker" | "read";
  constructor(kind: "picker" | "read", cause: unknown) {
    super(cause instanceof Error ? cause.message : String(cause));
    this.name = "AudioPickError";
    this.kind = kind;
  }
}

// The audio upload's chooser: one file. Resolves with null when the user cancels; rejects with
// an `AudioPickError` (after logging) when the dialog or the read fails.
export async function pickAudioFile(): Promise<PickedFile | null> {
  let chosen: string | string[] | null;
  try {
    chosen = await call("plugin:dialog|open", {
      options: { multiple: false, filters: [{ name: "Audio Files", extensions: Object.keys(kAudioTypes) }] },
    });
  } catch (error) {
    console.error("File picker error:", error);
    throw new AudioPickError("picker", error);
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return null;
  try {
    const name = lastComponent(path) || "audio-file";
    return await readPicked(path, "audio-file", audioTypeOf(name));
  } catch (error) {
    console.error("File reading error:", error);
    throw new AudioPickError("read", error);
  }
}

// A refused or failed upload: `status` 0 when no answer came; `detail` the service's reason.
export class UploadError extends Error {
  readonly status: number;
  readonly detail: string | null;
  constructor(message: string, status: number, detail: string | null) {
    super(message);
    this.name = "UploadError";
    this.status = status;
    this.detail = detail;
  }
}

function detailOf(text: string): string | null {
  try {
    const body = JSON.parse(text) as { detail?: unknown };
    return typeof body?.detail === "string" ? body.detail : null;
  } catch {
    return null;
  }
}

// Uploads a chosen audio file as the multipart field "audio_file"; `onProgress` hears the share
// of the body sent so far (0 to 1). Resolves with the service's answer (the new meeting).
export async function uploadAudioFile(file: PickedFile, onProgress?: (sent: number) => void): Promise<unknown> {
  await apiClientConfig.configureApiClient();
  const client = apiClientConfig.client;
  const form = new FormData();
  form.append("audio_file", new Blob([file.bytes as BlobPart], { type: file.type }), file.name);
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", `${client.baseUrl}/api/meetings/upload-audio/`);
    request.withCredentials = false;
    for (const [name, value] of Object.entries(client.authHeaders())) request.setRequestHeader(name, value);
    request.upload.onprogress = (event) => {
      if (event.lengthComputable && event.total > 0) onProgress?.(event.loaded / event.total);
    };
    request.onload = () => {
      if (request.status < 200 || request.status > 299) {
        reject(new UploadError(`Upload failed: ${request.status} ${request.statusText}`, request.status, detailOf(request.responseText)));
        return;
      }
      onProgress?.(1);
      try {
        resolve(request.responseText === "" ? null : JSON.parse(request.responseText));
      } catch {
        resolve(null);
      }
    };
    request.onerror = () => reject(new UploadError("Upload failed: the service could not be reached", 0, null));
    request.onabort = () => reject(new UploadError("Upload failed: the upload was stopped", 0, null));
    request.send(form);
  });
}

// The transcript download: asks where to save "<title>.txt" and writes the text there.
// Resolves with false when the user cancels; rejects (after logging) when saving fails.
export async function saveTranscript(title: string, text: string): Promise<boolean> {
  try {
    const path = await call("plugin:dialog|save", {
      options: { defaultPath: `${title}.txt`, filters: [{ name: "Text Files", extensions: ["txt"] }] },
    });
    if (!path) return false;
    await writeTextFile(path, text);
    return true;
  } catch (error) {
    console.error("Failed to save transcript:", error);
    throw error;
  }
}

// The media type of a chat attachment named `name`, or null when the chat does not take it.
export function chatAttachmentTypeOf(name: string): string | null {
  return kChatAttachmentTypes[extensionOf(name)] ?? null;
}

// What the chooser brought: the files to attach, and the names of those left out because the
// chat does not take their kind.
export interface ChosenAttachments {
  files: PickedFile[];
  skipped: string[];
}

function skip(name: string, skipped: string[]): void {
  console.warn("Skipping file with unsupported extension:", name);
  skipped.push(name);
}

// The chat input's attachment chooser: several files of the accepted kinds. Files of another
// kind are skipped with a warning and files that cannot be read are dropped. Resolves with null
// when the dialog itself fails, so that the caller opens the page's own file input instead.
export async function pickChatAttachments(): Promise<ChosenAttachments | null> {
  let chosen: string | string[] | null;
  try {
    chosen = await call("plugin:dialog|open", {
      options: { multiple: true, filters: [{ name: "Supported Files", extensions: Object.keys(kChatAttachmentTypes) }] },
    });
  } catch (error) {
    console.error("The file dialog could not be opened:", error);
    return null;
  }
  const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
  const chosenFiles: ChosenAttachments = { files: [], skipped: [] };
  for (const path of paths) {
    const name = lastComponent(path) || "image";
    const type = chatAttachmentTypeOf(name);
    if (!type) {
      skip(name, chosenFiles.skipped);
      continue;
    }
    try {
      chosenFiles.files.push(await readPicked(path, "image", type));
    } catch {
      // unreadable files are left out
    }
  }
  return chosenFiles;
}

// The same choice for the files of the page's own file input, whose filter the user can set
// aside: each accepted file typed by its extension.
export function filterChatFiles(files: readonly File[]): { files: File[]; skipped: string[] } {
  const result = { files: [] as File[], skipped: [] as string[] };
  for (const file of files) {
    const name = file.name || "image";
    const type = chatAttachmentTypeOf(name);
    if (!type) {
      skip(name, result.skipped);
      continue;
    }
    result.files.push(file.type === type && file.name === name ? file : new File([file], name, { type }));
  }
  return result;
}

// The page's file input's "accept" list for the chat's kinds.
export const kChatAttachmentAccept = Object.keys(kChatAttachmentTypes)
  .map((extension) => `.${extension}`)
  .join(",");
