// The files the Ask chat takes as attachments: their kinds with the media types, the native
// chooser (several files, read through the file-system plug-in) and the same choice for the
// page's own file input.
import { call } from "../platform/commands";

export interface PickedFile {
  name: string;
  type: string;
  bytes: Uint8Array;
}

export function lastComponent(path: string): string {
  return path.split(/[/\\]/).pop() ?? "";
}

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

export async function readPicked(path: string, fallbackName: string, type: string): Promise<PickedFile> {
  const data = await call("plugin:fs|read_file", { path });
  const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data);
  return { name: lastComponent(path) || fallbackName, type, bytes };
}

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
