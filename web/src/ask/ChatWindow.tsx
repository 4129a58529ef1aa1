// `ChatWindow`: the Ask chat view shared by the Ask panel and the main window's Ask page. It
// shows one chat (or a new one), sends messages (plainly or as a streamed agent run, by the
// profile's "ask_pellix_streaming" flag), takes screenshots into its input and, inside the
// desktop shell, offers the referenced-application chip. Its handle gives the transfer state
// that moves the chat between the two windows.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { AlertCircle, ArrowUp, History, Loader2, Minimize2, Paperclip, Plus, Square, X } from "lucide-react";
import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState } from "react";
import { useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { ApiError } from "../auth/apiClient";
import { useToast } from "../lib/toasts";
import en, { type MessageKey } from "../i18n/messages/en";
import { useT } from "../i18n/LocaleProvider";
import { filterChatFiles, kChatAttachmentAccept, pickChatAttachments, type PickedFile } from "./chatAttachments";
import { isDesktopShell } from "../platform/bridge";
import { call, type AppInfo } from "../platform/commands";
import { featureFlagsOf, type FeatureFlags } from "../settings/useAskPanelRestriction";
import { cx } from "../ui/cx";
import { AppContextChip, ScreenshotHint } from "./AppContextChip";
import {
  answerTextOf,
  cancelChatRun,
  chatKey,
  getChat,
  kChatListKey,
  sendChatMessage,
  streamChatMessage,
  uploadAttachment,
  type ChatAttachment,
  type ChatDetail,
  type ChatMessage,
} from "./chatApi";
import { acceptHandedOverPath, injectScreenshotFile, readScreenshotFile, useScreenshotCapturedEvent } from "./screenshots";
import type { ChatTransferState } from "./transfer";
import { useAppContext } from "./useAppContext";

export const kChatRefetchMs = 2500;
export const kChatSlowMs = 600_000;
export const kSendFailedToast = en["ask.sendFailed"];
export const kSuggestions: MessageKey[] = [
  "ask.suggestion.week",
  "ask.suggestion.actionItems",
  "ask.suggestion.decisions",
];

export interface ChatWindowHandle {
  getTransferState(): ChatTransferState;
  // Puts the keyboard focus in the message input.
  focusInput(): void;
}

export interface ChatWindowProps {
  chatId: string | null;
  onChatCreated?(id: string): void;
  onToggleSidebar?(): void;
  showHeader?: boolean;
  autoDetectAppContext?: boolean;
  autoSelectApp?: boolean;
  initialTransferState?: ChatTransferState | null;
  onTransferConsumed?(): void;
  onCollapseToPanel?(): void;
}

interface InputAttachment {
  key: number;
  name: string;
  status: "uploading" | "done" | "failed";
  attachment?: ChatAttachment;
  // Why the service refused the file, when it said.
  reason?: string | null;
}

interface ShownMessage {
  text: string;
  appName: string | null;
}

export function useFeatureFlags(): FeatureFlags {
  const { isAuthenticated } = useAuth();
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: isAuthenticated, retry: 1 });
  return featureFlagsOf(isAuthenticated ? profile.data : undefined);
}

function newThreadId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `thread-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// The service's reason for refusing an attachment: its "detail", else the first message it gave.
export function refusalReason(error: unknown): string | null {
  if (!(error instanceof ApiError)) return null;
  const body = error.body as { detail?: unknown; file?: unknown } | string | null;
  if (typeof body === "string") return body.trim() || null;
  if (typeof body?.detail === "string") return body.detail;
  if (Array.isArray(body?.file) && typeof body.file[0] === "string") return body.file[0];
  return null;
}

function pickedToFile(picked: PickedFile): File {
  return new File([picked.bytes as BlobPart], picked.name, { type: picked.type });
}

function base64ToFile(base64: string, name: string): File {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new File([bytes], name, { type: "image/png" });
}

// Context about the referenced application, gathered at the same time; each part that fails
// is left out.
async function referencedAppContext(app: AppInfo) {
  const [context, screenshot] = await Promise.all([
    call("capture_app_context_by_pid", { pid: app.pid }).catch(() => null),
    call("capture_context_screenshot", { pid: app.pid }).catch(() => null),
  ]);
  const shot =
    screenshot && acceptHandedOverPath(screenshot)
      ? readScreenshotFile(screenshot, "context-screenshot.png").then(uploadAttachment).catch(() => null)
      : Promise.resolve(null);
  const icon = app.icon ? uploadAttachment(base64ToFile(app.icon, "app-icon.png")).catch(() => null) : Promise.resolve(null);
  const [shotAttachment, iconAttachment] = await Promise.all([shot, icon]);
  return {
    screen_context: typeof context === "string" && context !== "" ? context : null,
    screenshot_attachment_id: shotAttachment?.id ?? null,
    referenced_app_name: app.name,
    referenced_app_icon_attachment_id: iconAttachment?.id ?? null,
  };
}

export const ChatWindow = forwardRef<ChatWindowHandle, ChatWindowProps>(function ChatWindow(
  {
    chatId,
    onChatCreated,
    onToggleSidebar,
    showHeader = true,
    autoDetectAppContext = false,
    autoSelectApp = true,
    initialTransferState,
    onTransferConsumed,
    onCollapseToPanel,
  },
  ref,
) {
  const queryClient = useQueryClient();
  const toast = useToast();
  const t = useT();
  const flags = useFeatureFlags();
  const shell = isDesktopShell();
  const desktopParts = shell && flags.ask_pellix_panel !== false;
  const streaming = flags.ask_pellix_streaming === true;

  const [input, setInput] = useState("");
  const [attachments, setAttachments] = useState<InputAttachment[]>([]);
  const [shown, setShown] = useState<ShownMessage | null>(null);
  const [answer, setAnswer] = useState("");
  const [sending, setSending] = useState(false);
  const inputRef = useRef<HTMLTextAreaElement>(null);
  const fileInputRef = useRef<HTMLInputElement>(null);
  // The names of the chosen files that were not attached because the chat does not take them.
  const [skipped, setSkipped] = useState<string[]>([]);
  const nextKey = useRef(1);
  const viewChat = useRef(chatId);
  viewChat.current = chatId;
  const run = useRef<{ controller: AbortController; runId: string | null; stopped: boolean; replied: boolean } | null>(null);
  const processingSince = useRef<number | null>(null);

  const appContext = useAppContext({ enabled: desktopParts, autoDetect: autoDetectAppContext, autoSelect: autoSelectApp });

  const chat = useQuery({
    queryKey: chatKey(chatId ?? ""),
    queryFn: () => getChat(chatId as string),
    enabled: chatId !== null,
    refetchOnWindowFocus: false,
    refetchOnReconnect: true,
    refetchInterval: (query) => {
      const data = query.state.data as ChatDetail | undefined;
      if (data?.status !== "processing") {
        processingSince.current = null;
        return false;
      }
      processingSince.current ??= Date.now();
      return Date.now() - processingSince.current >= kChatSlowMs ? false : kChatRefetchMs;
    },
  });
  const processing = chat.data?.status === "processing";
  const slow = processing && processingSince.current !== null && Date.now() - processingSince.current >= kChatSlowMs;

  // A different chat drops what was shown for the previous one; the chat that the running send
  // has just created keeps it.
  const createdBySend = useRef<string | null>(null);
  useEffect(() => {
    if (chatId !== null && chatId === createdBySend.current) return;
    setShown(null);
    setAnswer("");
  }, [chatId]);

  const addFiles = useCallback((files: File[]) => {
    for (const file of files) {
      const key = nextKey.current++;
      setAttachments((list) => [...list, { key, name: file.name, status: "uploading" }]);
      uploadAttachment(file).then(
        (attachment) => setAttachments((list) => list.map((a) => (a.key === key ? { ...a, status: "done", attachment } : a))),
        (error) => {
          console.error("[ChatWindow] Failed to upload attachment:", error);
          const reason = refusalReason(error);
          setAttachments((list) => list.map((a) => (a.key === key ? { ...a, status: "failed", reason } : a)));
        },
      );
    }
  }, []);

  // The attachment button: the native open dialog inside the shell, the page's own file input in
  // a browser and when the dialog cannot be opened.
  const chooseFiles = async () => {
    if (!shell) {
      fileInputRef.current?.click();
      return;
    }
    const chosen = await pickChatAttachments();
    if (chosen === null) {
      fileInputRef.current?.click();
      return;
    }
    setSkipped(chosen.skipped);
    addFiles(chosen.files.map(pickedToFile));
  };
  const onFileInput = (list: FileList | null) => {
    const chosen = filterChatFiles(Array.from(list ?? []));
    if (fileInputRef.current) fileInputRef.current.value = "";
    setSkipped(chosen.skipped);
    addFiles(chosen.files);
  };

  const addScreenshot = useCallback((path: string) => void injectScreenshotFile(path, addFiles), [addFiles]);
  useScreenshotCapturedEvent(addScreenshot, shell);

  const onHintPath = useCallback(
    (path: string) => {
      if (acceptHandedOverPath(path)) addScreenshot(path);
    },
    [addScreenshot],
  );

  useImperativeHandle(
    ref,
    () => ({
      getTransferState: () => ({
        chatId: viewChat.current,
        inputText: input,
        attachments: attachments.filter((a) => a.status === "done" && a.attachment).map((a) => a.attachment as ChatAttachment),
        selectedApp: appContext.selectedApp,
      }),
      focusInput: () => inputRef.current?.focus(),
    }),
    [input, attachments, appContext.selectedApp],
  );

  // A transfer is applied once per new object, after the render that brought it.
  useEffect(() => {
    if (!initialTransferState) return;
    setAttachments(
      initialTransferState.attachments.map((attachment) => ({
        key: nextKey.current++,
        name: attachment.original_filename,
        status: "done" as const,
        attachment,
      })),
    );
    setInput(initialTransferState.inputText ?? "");
    if (initialTransferState.selectedApp) appContext.pickApp(initialTransferState.selectedApp);
    inputRef.current?.focus();
    onTransferConsumed?.();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [initialTransferState]);

  const refreshChat = async (id: string | null) => {
    await queryClient.invalidateQueries({ queryKey: kChatListKey });
    if (id) await queryClient.invalidateQueries({ queryKey: chatKey(id) });
  };

  // A question waits for its files: one sent while a file is still uploading would go without it.
  const uploading = attachments.some((a) => a.status === "uploading");
  const send = async (textIn?: string) => {
    const text = (textIn ?? input).trim();
    if (!text || sending || uploading) return;
    const sentFrom = chatId;
    const uploaded = attachments.filter((a) => a.status === "done" && a.attachment).map((a) => (a.attachment as ChatAttachment).id);
    const app = desktopParts ? appContext.selectedApp : null;
    setSending(true);
    setShown({ text, appName: app?.name ?? null });
    setAnswer("");
    setInput("");
    setAttachments([]);
    setSkipped([]);
    try {
      const context = app ? await referencedAppContext(app) : {};
      const request = { message: text, chat_id: sentFrom, attachment_ids: uploaded, ...context };
      if (!streaming) {
        try {
          const answered = await sendChatMessage(request);
          const id = sentFrom ?? answered?.chat_id ?? null;
          if (!sentFrom && id) {
            createdBySend.current = id;
            onChatCreated?.(id);
          }
          await refreshChat(id);
          setShown(null);
        } catch (error) {
          if (error instanceof ApiError && error.status === 409) return;
          console.error("[ChatWindow] Failed to send message:", error);
          setShown(null);
        }
        return;
      }
      const current = { controller: new AbortController(), runId: null as string | null, stopped: false, replied: false };
      run.current = current;
      let created: string | null = null;
      try {
        await streamChatMessage(
          { ...request, thread_id: sentFrom ?? newThreadId() },
          {
            onStart: (started) => {
              current.runId = started.runId;
              if (!sentFrom && started.chatId) {
                created = started.chatId;
                createdBySend.current = started.chatId;
                onChatCreated?.(started.chatId);
              }
            },
            onEvent: (event) => {
              const delta = answerTextOf(event);
              if (delta) {
                current.replied = true;
                setAnswer((a) => a + delta);
              }
            },
          },
          current.controller.signal,
        );
        await refreshChat(sentFrom ?? created);
        setShown(null);
        setAnswer("");
      } catch (error) {
        const stillShown = () => viewChat.current === sentFrom || (created !== null && viewChat.current === created);
        if (current.stopped) {
          if (!current.replied) {
            setShown(null);
            if (stillShown()) setInput(text);
          } else {
            await refreshChat(sentFrom ?? created);
            setShown(null);
            setAnswer("");
          }
          return;
        }
        console.error("[ChatWindow] Streamed answer failed:", error);
        const id = sentFrom ?? created;
        let held = false;
        if (id) {
          try {
            const fetched = await getChat(id);
            queryClient.setQueryData(chatKey(id), fetched);
            held = fetched.messages.some((m) => m.role === "user" && m.content.trim() === text);
          } catch {
            held = false;
          }
        }
        setShown(null);
        setAnswer("");
        if (!held && stillShown()) {
          setInput(text);
          toast.show("error", t("ask.sendFailed"));
        }
      } finally {
        if (run.current === current) run.current = null;
      }
    } finally {
      setSending(false);
    }
  };

  const stop = () => {
    const current = run.current;
    if (!current) return;
    current.stopped = true;
    current.controller.abort();
    if (current.runId) cancelChatRun(current.runId);
  };

  const messages: ChatMessage[] = chatId ? (chat.data?.messages ?? []) : [];
  const empty = messages.length === 0 && !shown;
  const title = chatId ? chat.data?.title || t("ask.newConversation") : t("ask.title");

  return (
    <section className="pellix-chat-window flex h-full min-h-0 flex-col bg-surface text-ink" aria-label={t("ask.chatLabel")}>
      {showHeader ? (
        <header className="flex items-center gap-2 border-b border-line px-4 py-3">
          {onToggleSidebar ? (
            <button type="button" aria-label={t("ask.history")} onClick={onToggleSidebar} className="rounded-md p-1.5 text-muted hover:bg-raised lg:hidden">
              <History aria-hidden="true" className="size-4" />
            </button>
          ) : null}
          <div className="min-w-0 flex-1">
            <h1 className="truncate text-base font-semibold">{title}</h1>
            <p className="truncate text-xs text-muted">{t("ask.subtitle")}</p>
          </div>
          {onCollapseToPanel && desktopParts ? (
            <button type="button" aria-label={t("ask.collapseToPanel")} onClick={onCollapseToPanel} className="rounded-md p-1.5 text-muted hover:bg-raised">
              <Minimize2 aria-hidden="true" className="size-4" />
            </button>
          ) : null}
        </header>
      ) : null}

      <div className="min-h-0 flex-1 overflow-y-auto px-4 py-3" data-testid="chat-messages">
        {empty ? (
          <div className="flex h-full flex-col items-center justify-center gap-3 text-center">
            <img src="/pellix-logo-orange.svg" alt="" width={40} height={40} className="size-10" />
            <h2 className="text-lg font-semibold">{t("ask.empty.title")}</h2>
            <p className="max-w-xs text-sm text-muted">
              {t("ask.empty.message")}
            </p>
            <p className="text-xs font-medium tracking-wide text-muted uppercase">{t("ask.empty.tryAsking")}</p>
            <div className="flex flex-col gap-2">
              {kSuggestions.map((key) => (
                <button key={key} type="button" onClick={() => void send(t(key))} className="rounded-lg border border-line px-3 py-1.5 text-sm hover:bg-raised">
                  {t(key)}
                </button>
              ))}
            </div>
          </div>
        ) : (
          <ol className="flex flex-col gap-3">
            {messages.map((m, i) => (
              <MessageBubble key={m.id ?? i} role={m.role} text={m.content} appName={m.referenced_app_name ?? null} iconUrl={m.referenced_app_icon_url ?? null} />
            ))}
            {shown ? <MessageBubble role="user" text={shown.text} appName={shown.appName} iconUrl={null} pending /> : null}
            {shown && (answer || sending) ? <MessageBubble role="assistant" text={answer || t("ask.thinking")} appName={null} iconUrl={null} pending={!answer} /> : null}
            {processing && !shown ? (
              <li className="text-sm text-muted" role="status">
                {slow ? t("ask.slow") : t("ask.thinking")}
              </li>
            ) : null}
          </ol>
        )}
      </div>

      <form
        className="border-t border-line px-3 py-2"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        {attachments.length ? (
          <ul className="mb-2 flex flex-wrap gap-1.5" aria-label={t("ask.attachments")}>
            {attachments.map((a) => (
              <li key={a.key} className={cx("inline-flex items-center gap-1 rounded-md border px-2 py-0.5 text-xs", a.status === "failed" ? "border-error text-error dark:text-red-300" : "border-line")}>
                {a.status === "uploading" ? (
                  <Loader2 aria-hidden="true" className="size-3 animate-spin" />
                ) : a.status === "failed" ? (
                  <AlertCircle aria-hidden="true" className="size-3" />
                ) : (
                  <Paperclip aria-hidden="true" className="size-3" />
                )}
                <span className="max-w-[10rem] truncate" title={a.name}>
                  {a.name}
                </span>
                <button type="button" aria-label={t("ask.removeAttachment", { name: a.name })} onClick={() => setAttachments((list) => list.filter((x) => x.key !== a.key))}>
                  <X aria-hidden="true" className="size-3" />
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        <AttachmentProblems attachments={attachments} skipped={skipped} onDismissSkipped={() => setSkipped([])} />
        {desktopParts ? (
          <div className="mb-1.5 flex items-center gap-2">
            <ScreenshotHint onPath={onHintPath} />
            <AppContextChip context={appContext} />
          </div>
        ) : null}
        <div className="flex items-end gap-2">
          <input
            ref={fileInputRef}
            type="file"
            multiple
            accept={kChatAttachmentAccept}
            hidden
            data-testid="chat-file-input"
            onChange={(e) => onFileInput(e.target.files)}
          />
          <button
            type="button"
            aria-label={t("ask.attachFiles")}
            title={t("ask.attachFiles")}
            data-testid="chat-attach"
            onClick={() => void chooseFiles()}
            className="inline-flex size-9 shrink-0 items-center justify-center rounded-lg border border-line text-muted hover:bg-raised hover:text-ink"
          >
            <Plus aria-hidden="true" className="size-4" />
          </button>
          <textarea
            ref={inputRef}
            value={input}
            rows={1}
            placeholder={t("ask.placeholder")}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
            className="max-h-32 min-h-9 min-w-0 flex-1 resize-none rounded-lg border border-line bg-page px-3 py-2 text-sm outline-none placeholder:truncate focus:border-brand"
          />
          {sending && streaming ? (
            <button type="button" aria-label={t("ask.stop")} onClick={stop} className="inline-flex size-9 items-center justify-center rounded-lg bg-neutral-800 text-white">
              <Square aria-hidden="true" className="size-3.5" />
            </button>
          ) : (
            <button type="submit" aria-label={t("ask.send")} disabled={!input.trim() || sending || uploading} className="inline-flex size-9 items-center justify-center rounded-lg bg-brand text-white disabled:opacity-50">
              <ArrowUp aria-hidden="true" className="size-4" />
            </button>
          )}
        </div>
      </form>
    </section>
  );
});

// Why chosen files are not attached: each refused upload with the service's reason, and the
// files of kinds the chat does not take.
function AttachmentProblems({ attachments, skipped, onDismissSkipped }: { attachments: InputAttachment[]; skipped: string[]; onDismissSkipped(): void }) {
  const t = useT();
  const failed = attachments.filter((a) => a.status === "failed");
  if (failed.length === 0 && skipped.length === 0) return null;
  return (
    <div role="alert" className="mb-2 flex flex-col gap-1 rounded-md border border-error/30 bg-error/10 px-2 py-1.5 text-xs text-error dark:text-red-300" data-testid="attachment-problems">
      {failed.map((a) => (
        <p key={a.key}>{a.reason ? t("ask.attachmentRefusedBecause", { name: a.name, reason: a.reason }) : t("ask.attachmentRefused", { name: a.name })}</p>
      ))}
      {skipped.length ? (
        <p className="flex items-start gap-1">
          <span className="flex-1">{t("ask.attachmentUnsupported", { names: skipped.join(", ") })}</span>
          <button type="button" aria-label={t("ask.dismiss")} onClick={onDismissSkipped}>
            <X aria-hidden="true" className="size-3" />
          </button>
        </p>
      ) : null}
    </div>
  );
}

function MessageBubble({ role, text, appName, iconUrl, pending = false }: { role: string; text: string; appName: string | null; iconUrl: string | null; pending?: boolean }) {
  const mine = role === "user";
  return (
    <li className={cx("flex flex-col gap-1", mine ? "items-end" : "items-start")} data-role={role} data-pending={pending ? "true" : undefined}>
      {mine && appName ? (
        <span className="inline-flex items-center gap-1 text-xs text-muted">
          {iconUrl ? <img src={iconUrl} alt="" width={12} height={12} className="size-3" /> : null}
          {appName}
        </span>
      ) : null}
      <p className={cx("max-w-[85%] rounded-2xl px-3 py-2 text-sm whitespace-pre-wrap", mine ? "bg-brand text-white" : "bg-raised text-ink", pending && !mine && "text-muted")}>{text}</p>
    </li>
  );
}
