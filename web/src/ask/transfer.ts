// The chat transfer between the Ask panel and the main window's Ask page: the chat, its unsent
// text, its uploaded attachments and its referenced application, carried as JSON text.
import type { AppInfo } from "../platform/commands";
import type { ChatAttachment } from "./chatApi";

export interface ChatTransferState {
  chatId: string | null;
  inputText: string;
  attachments: ChatAttachment[];
  selectedApp: AppInfo | null;
}

// Reads a transfer payload; throws on text that is not a transfer.
export function parseTransfer(text: string): ChatTransferState {
  const value = JSON.parse(text) as Partial<ChatTransferState> | null;
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error("transfer payload is not an object");
  const chatId = typeof value.chatId === "string" && value.chatId !== "" ? value.chatId : null;
  const attachments = Array.isArray(value.attachments)
    ? value.attachments.filter((a): a is ChatAttachment => !!a && typeof a === "object" && typeof (a as ChatAttachment).id === "string")
    : [];
  const app = value.selectedApp as AppInfo | null | undefined;
  const selectedApp =
    app && typeof app === "object" && typeof app.name === "string" && typeof app.pid === "number"
      ? { name: app.name, pid: app.pid, icon: typeof app.icon === "string" ? app.icon : null }
      : null;
  return { chatId, inputText: typeof value.inputText === "string" ? value.inputText : "", attachments, selectedApp };
}
