// The Ask chat's requests to the service's API: the chat list, one chat, sending (plain or as a
// streamed agent run), stopping a run, attachments and deleting a chat.
import { ApiError, apiClientConfig, apiRequest } from "../auth/apiClient";

export interface ChatAttachment {
  id: string;
  file_url: string;
  original_filename: string;
  file_type: string;
}

export interface ChatMessage {
  id?: string | number;
  role: "user" | "assistant" | string;
  content: string;
  referenced_app_name?: string | null;
  referenced_app_icon_url?: string | null;
  attachments?: ChatAttachment[];
}

export interface ChatSummary {
  id: string;
  title?: string | null;
  updated_at?: string | null;
}

export interface ChatDetail {
  id: string;
  title?: string | null;
  status?: string | null;
  messages: ChatMessage[];
}

export interface SendRequest {
  message: string;
  chat_id: string | null;
  attachment_ids: string[];
  screen_context?: string | null;
  screenshot_attachment_id?: string | null;
  referenced_app_name?: string | null;
  referenced_app_icon_attachment_id?: string | null;
}

export const kChatListKey = ["chats", "list"] as const;
export const chatKey = (id: string) => ["chats", "detail", id] as const;

function resultsOf<T>(answer: unknown): T[] {
  if (Array.isArray(answer)) return answer as T[];
  const results = (answer as { results?: unknown } | null)?.results;
  return Array.isArray(results) ? (results as T[]) : [];
}

export async function listChats(): Promise<ChatSummary[]> {
  return resultsOf<ChatSummary>(await apiRequest<unknown>("GET", "/api/chats/?agent=false"));
}

export async function getChat(id: string): Promise<ChatDetail> {
  const chat = await apiRequest<ChatDetail>("GET", `/api/chats/${encodeURIComponent(id)}/`);
  return { ...chat, messages: Array.isArray(chat?.messages) ? chat.messages : [] };
}

export function deleteChat(id: string): Promise<unknown> {
  return apiRequest("DELETE", `/api/chats/${encodeURIComponent(id)}/`);
}

// The plain send: answers the chat's id (a new chat's comes back as `chat_id`).
export async function sendChatMessage(request: SendRequest): Promise<{ chat_id?: string } | null> {
  const body: Record<string, unknown> = {
    message: request.message,
    chat_id: request.chat_id,
    attachment_ids: request.attachment_ids,
    screen_context: request.screen_context ?? null,
    screenshot_attachment_id: request.screenshot_attachment_id ?? null,
  };
  if (request.referenced_app_name) {
    body.referenced_app_name = request.referenced_app_name;
    body.referenced_app_icon_attachment_id = request.referenced_app_icon_attachment_id ?? null;
  }
  return apiRequest("POST", "/api/chats/", body);
}

// Uploads one file as multipart form data under the field "file".
export async function uploadAttachment(file: File): Promise<ChatAttachment> {
  await apiClientConfig.configureApiClient();
  const client = apiClientConfig.client;
  const form = new FormData();
  form.append("file", file, file.name);
  const response = await fetch(`${client.baseUrl}/api/chats/attachments/`, {
    method: "POST",
    headers: { Accept: "application/json", ...client.authHeaders() },
    credentials: "omit",
    body: form,
  });
  const text = await response.text();
  let parsed: unknown = null;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    parsed = text;
  }
  if (!response.ok) throw new ApiError(response.status, response.statusText, parsed);
  const answer = (parsed ?? {}) as Partial<ChatAttachment> & { name?: string; content_type?: string };
  return {
    id: String(answer.id),
    file_url: answer.file_url ?? "",
    original_filename: answer.original_filename ?? answer.name ?? file.name,
    file_type: answer.file_type ?? answer.content_type ?? file.type,
  };
}

// Splits a server-sent event stream into the JSON of each event's "data:" lines. Events are
// separated by a blank line; data that does not parse is skipped.
export class SseParser {
  private buffer_ = "";

  push(chunk: string): unknown[] {
    this.buffer_ += chunk.replace(/\r\n?/g, "\n");
    const out: unknown[] = [];
    let end: number;
    while ((end = this.buffer_.indexOf("\n\n")) !== -1) {
      const block = this.buffer_.slice(0, end);
      this.buffer_ = this.buffer_.slice(end + 2);
      const event = parseBlock(block);
      if (event !== undefined) out.push(event);
    }
    return out;
  }

  // The last event when the stream ends without its blank line.
  finish(): unknown[] {
    const rest = this.buffer_;
    this.buffer_ = "";
    const event = rest.trim() ? parseBlock(rest) : undefined;
    return event === undefined ? [] : [event];
  }
}

function parseBlock(block: string): unknown {
  const data = block
    .split("\n")
    .filter((line) => line.startsWith("data:"))
    .map((line) => line.slice(5).replace(/^ /, ""))
    .join("\n");
  if (!data) return undefined;
  try {
    return JSON.parse(data);
  } catch {
    return undefined;
  }
}

export interface StreamRun {
  runId: string | null;
  chatId: string | null;
}

export interface StreamRequest extends SendRequest {
  thread_id: string;
  meeting_id?: string | null;
}

// Sends one message as a streamed agent run. `onStart` gets the run's and the chat's ids from
// the headers before the first event; each parsed event goes to `onEvent`. Rejects when the
// request fails, the answer is not 2xx or the stream breaks; an abort through `signal` rejects
// with the abort error.
export async function streamChatMessage(
  request: StreamRequest,
  handlers: { onStart(run: StreamRun): void; onEvent(event: unknown): void },
  signal: AbortSignal,
): Promise<StreamRun> {
  await apiClientConfig.configureApiClient();
  const client = apiClientConfig.client;
  const body: Record<string, unknown> = {};
  for (const [key, value] of Object.entries({
    chat_id: request.chat_id,
    message: request.message,
    thread_id: request.thread_id,
    meeting_id: request.meeting_id,
    attachment_ids: request.attachment_ids.length ? request.attachment_ids : undefined,
    screen_context: request.screen_context,
    screenshot_attachment_id: request.screenshot_attachment_id,
    referenced_app_name: request.referenced_app_name,
    referenced_app_icon_attachment_id: request.referenced_app_icon_attachment_id,
  })) {
    if (value !== undefined && value !== null && value !== "") body[key] = value;
  }
  const response = await fetch(`${client.baseUrl}/api/chats/stream/`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...client.authHeaders() },
    credentials: "omit",
    body: JSON.stringify(body),
    signal,
  });
  if (!response.ok || !response.body) {
    throw new ApiError(response.status, response.statusText, await response.text().catch(() => null));
  }
  const run = { runId: response.headers.get("X-Agui-Run-Id"), chatId: response.headers.get("X-Agui-Chat-Id") };
  handlers.onStart(run);
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  const parser = new SseParser();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    for (const event of parser.push(decoder.decode(value, { stream: true }))) handlers.onEvent(event);
  }
  for (const event of parser.push(decoder.decode())) handlers.onEvent(event);
  for (const event of parser.finish()) handlers.onEvent(event);
  return run;
}

// Stops a run on the server. Kept alive past the page; failures are ignored.
export function cancelChatRun(runId: string): void {
  void (async () => {
    try {
      await apiClientConfig.configureApiClient();
      const client = apiClientConfig.client;
      await fetch(`${client.baseUrl}/api/chats/stream/cancel`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...client.authHeaders() },
        credentials: "omit",
        body: JSON.stringify({ run_id: runId }),
        keepalive: true,
      });
    } catch {
      // The run ends on the server by itself.
    }
  })();
}

// The answer text an agent-run event adds, if any.
export function answerTextOf(event: unknown): string {
  const e = event as { type?: unknown; delta?: unknown; content?: unknown } | null;
  if (!e || typeof e !== "object") return "";
  if (e.type === "TEXT_MESSAGE_CONTENT" && typeof e.delta === "string") return e.delta;
  if (e.type === "TEXT_MESSAGE_CHUNK" && typeof e.delta === "string") return e.delta;
  if (e.type === "token" && typeof e.content === "string") return e.content;
  return "";
}
