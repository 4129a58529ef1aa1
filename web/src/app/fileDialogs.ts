// The native file dialogs of the general pages inside the shell: choosing an audio file to
// upload and saving a transcript (choosing chat attachments is the Ask chat's own, in
// ../ask/chatAttachments). Each chosen file is read through the file-system plug-in.
import { apiClientConfig } from "../auth/apiClient";
import { call, writeTextFile } from "../platform/commands";
import { extensionOf, lastComponent, readPicked, type PickedFile } from "../ask/chatAttachments";

export { pickChatAttachments, type PickedFile } from "../ask/chatAttachments";

const kAudioTypes: Record<string, string> = {
  mp3: "audio/mpeg",
  wav: "audio/wav",
  m4a: "audio/m4a",
  aac: "audio/aac",
  ogg: "audio/ogg",
  webm: "audio/webm",
  flac: "audio/flac",
};


export function audioTypeOf(name: string): string {
  return kAudioTypes[extensionOf(name)] ?? "audio/mpeg";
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
