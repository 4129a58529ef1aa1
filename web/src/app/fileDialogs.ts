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

// The audio upload's chooser: one file. Resolves with null when the user cancels or the dialog
// or the read fails (each failure is logged).
export async function pickAudioFile(): Promise<PickedFile | null> {
  let chosen: string | string[] | null;
  try {
    chosen = await call("plugin:dialog|open", {
      options: { multiple: false, filters: [{ name: "Audio Files", extensions: Object.keys(kAudioTypes) }] },
    });
  } catch (error) {
    console.error("File picker error:", error);
    return null;
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return null;
  try {
    const name = lastComponent(path) || "audio-file";
    return await readPicked(path, "audio-file", audioTypeOf(name));
  } catch (error) {
    console.error("File reading error:", error);
    return null;
  }
}

// Uploads a chosen audio file as the multipart field "audio_file".
export async function uploadAudioFile(file: PickedFile): Promise<unknown> {
  await apiClientConfig.configureApiClient();
  const client = apiClientConfig.client;
  const form = new FormData();
  form.append("audio_file", new Blob([file.bytes as BlobPart], { type: file.type }), file.name);
  const response = await fetch(`${client.baseUrl}/api/meetings/upload-audio/`, {
    method: "POST",
    headers: client.authHeaders(),
    credentials: "omit",
    body: form,
  });
  if (!response.ok) throw new Error(`Upload failed: ${response.status} ${response.statusText}`);
  return response.json().catch(() => null);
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

// The chat input's attachment chooser: several files of the accepted kinds. Files of another
// kind are skipped with a warning and files that cannot be read are dropped. Resolves with null
// when the dialog itself fails, so that the caller opens the page's own file input instead.
export async function pickChatAttachments(): Promise<PickedFile[] | null> {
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
  const files: PickedFile[] = [];
  for (const path of paths) {
    const name = lastComponent(path) || "image";
    const type = kChatAttachmentTypes[extensionOf(name)];
    if (!type) {
      console.warn("Skipping file with unsupported extension:", name);
      continue;
    }
    try {
      files.push(await readPicked(path, "image", type));
    } catch {
      // unreadable files are left out
    }
  }
  return files;
}
