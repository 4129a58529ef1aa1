// The Ask panel window's page: a round launcher while collapsed, a compact chat while expanded.
// The native side shows, sizes and places the window; the page follows "show-ask-pellix-panel"
// (each showing starts again from the launcher, 150 ms later, unless a chat comes over from the
// main window first), the transfers from the main window and the expanded state the native side
// reports.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ExternalLink, History, Minus, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { call, subscribe } from "../platform/commands";
import { useDocumentStyle } from "../overlay/transparentDocument";
import { cx } from "../ui/cx";
import { ChatList } from "./ChatList";
import { ChatWindow, type ChatWindowHandle } from "./ChatWindow";
import { deleteChat, kChatListKey, listChats } from "./chatApi";
import { parseTransfer, type ChatTransferState } from "./transfer";
import { useT } from "../i18n/LocaleProvider";

export const kShowResetMs = 150;
export const kClickSlopPx = 5;

let readySent = false;

// What the panel shows, kept for the window's session: a reload of the page (the program reloads
// a page that stopped answering) brings back the expanded panel on its chat, as the window's
// size still is.
const kPanelViewKey = "pellix_ask_panel_view";

interface PanelView {
  expanded: boolean;
  chatId: string | null;
}

function storedView(): PanelView {
  try {
    const value = JSON.parse(sessionStorage.getItem(kPanelViewKey) ?? "null") as Partial<PanelView> | null;
    return { expanded: value?.expanded === true, chatId: typeof value?.chatId === "string" ? value.chatId : null };
  } catch {
    return { expanded: false, chatId: null };
  }
}

function storeView(view: PanelView): void {
  try {
    sessionStorage.setItem(kPanelViewKey, JSON.stringify(view));
  } catch {
    // a reload then starts from the launcher
  }
}

// The route's layout: a transparent document.
export function AskPellixPanelLayout({ children }: { children: ReactNode }) {
  useDocumentStyle({ background: true, overflow: "html-and-body", htmlSpacing: true, bodySpacing: true });
  return <>{children}</>;
}

export function AskPellixPanelPage() {
  const queryClient = useQueryClient();
  const [restored] = useState(storedView);
  const [expanded, setExpanded] = useState(restored.expanded);
  const [selectedChat, setSelectedChat] = useState<string | null>(restored.chatId);
  const t = useT();
  const [view, setView] = useState<"chat" | "history">("chat");
  const [pending, setPending] = useState<ChatTransferState | null>(null);
  // While a showing's return to the launcher is due, the page's root carries "data-reset-pending":
  // drawn as the showing arrives, and gone in the same render as the reset, so a page without it
  // shows where the showing ended.
  const [resetPending, setResetPending] = useState(false);
  // Set once the page's listeners are registered ("data-listening"): the native side's events
  // before that do not reach it.
  const [listening, setListening] = useState(false);
  const press = useRef<{ x: number; y: number } | null>(null);
  const resetTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const chatRef = useRef<ChatWindowHandle>(null);
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;

  useEffect(() => storeView({ expanded, chatId: selectedChat }), [expanded, selectedChat]);

  // Opening the panel puts the focus in its message input.
  useEffect(() => {
    if (!expanded) return;
    const frame = requestAnimationFrame(() => chatRef.current?.focusInput());
    return () => cancelAnimationFrame(frame);
  }, [expanded]);

  useEffect(() => {
    if (readySent) return;
    readySent = true;
    call("ask_pellix_panel_react_ready").catch((error) => console.error("[AskPellixPanel] Failed to signal ready:", error));
  }, []);

  useEffect(() => {
    let alive = true;
    let unsettled = 3;
    const settled = () => {
      if (--unsettled === 0 && alive) setListening(true);
    };
    const cancelReset = () => {
      if (resetTimer.current === undefined) return;
      clearTimeout(resetTimer.current);
      resetTimer.current = undefined;
      if (alive) setResetPending(false);
    };
    const removers = [
      subscribe(
        "show-ask-pellix-panel",
        () => {
          cancelReset();
          flushSync(() => setResetPending(true));
          resetTimer.current = setTimeout(() => {
            resetTimer.current = undefined;
            if (!alive) return;
            flushSync(() => {
              setExpanded(false);
              setSelectedChat(null);
              setView("chat");
              setResetPending(false);
            });
          }, kShowResetMs);
        },
        "[AskPellixPanel]",
        settled,
      ),
      subscribe(
        "main-to-panel-transfer-ready",
        (payload) => {
          if (typeof payload !== "string" || payload === "") return;
          cancelReset();
          let state: ChatTransferState;
          try {
            state = parseTransfer(payload);
          } catch {
            return;
          }
          setSelectedChat(state.chatId);
          setExpanded(true);
          setView("chat");
          setPending(state);
          call("set_ask_pellix_panel_expanded", { expanded: true }).catch((error) =>
            console.error("[AskPellixPanel] Failed to expand panel for transfer:", error),
          );
        },
        "[AskPellixPanel]",
        settled,
      ),
      subscribe("set-ask-pellix-panel-expanded", (payload) => setExpanded(payload === true), "[AskPellixPanel]", settled),
    ];
    return () => {
      alive = false;
      cancelReset();
      removers.forEach((remove) => remove());
    };
  }, []);

  const chats = useQuery({ queryKey: kChatListKey, queryFn: listChats, refetchOnWindowFocus: false, refetchOnReconnect: true, enabled: expanded });
  const removeChat = useMutation({
    mutationFn: deleteChat,
    onSuccess: (_, id) => {
      if (id === selectedChat) setSelectedChat(null);
      void queryClient.invalidateQueries({ queryKey: kChatListKey });
    },
    onError: (error) => console.error("[AskPellixPanel] Failed to delete chat:", error),
  });

  const toggle = useCallback(() => {
    const next = !expandedRef.current;
    setExpanded(next);
    call("set_ask_pellix_panel_expanded", { expanded: next }).catch((error) => console.error("[AskPellixPanel] Failed to set expanded state:", error));
  }, []);

  const openApp = async () => {
    const state = chatRef.current?.getTransferState();
    if (state) {
      try {
        await call("store_chat_transfer", { direction: "panel-to-main", payload: JSON.stringify(state) });
      } catch (error) {
        console.error("[AskPellixPanel] Failed to store transfer state:", error);
      }
    }
    call("show_main_window").catch((error) => console.error("[AskPellixPanel] Failed to open app:", error));
    call("hide_ask_pellix_panel").catch((error) => console.error("[AskPellixPanel] Failed to hide panel:", error));
  };

  const close = () => {
    setSelectedChat(null);
    setExpanded(false);
    call("close_ask_pellix_panel").catch((error) => console.error("[AskPellixPanel] Failed to close panel:", error));
  };

  if (!expanded) {
    return (
      <div
        data-ask-pellix-panel=""
        data-reset-pending={resetPending ? "" : undefined}
        data-listening={listening ? "" : undefined}
        data-pellix-drag-region=""
        role="button"
        tabIndex={0}
        aria-label={t("ask.openPanel")}
        className="pellix-ask-launcher flex h-screen w-screen cursor-pointer items-center justify-center select-none"
        onPointerDownCapture={(e) => {
          press.current = { x: e.screenX, y: e.screenY };
        }}
        onMouseDownCapture={(e) => {
          press.current ??= { x: e.screenX, y: e.screenY };
        }}
        onClick={(e) => {
          const at = press.current;
          press.current = null;
          if (at && Math.abs(e.screenX - at.x) < kClickSlopPx && Math.abs(e.screenY - at.y) < kClickSlopPx) toggle();
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" || e.key === " ") {
            e.preventDefault();
            toggle();
          }
        }}
      >
        <div className="pellix-ask-launcher-face pointer-events-none flex items-center justify-center rounded-full bg-white shadow-lg dark:bg-neutral-900" style={{ width: "3rem", height: "3rem" }}>
          <img src="/pellix-logo-orange.svg" alt="" draggable={false} style={{ width: "1.75rem", height: "1.75rem" }} />
        </div>
      </div>
    );
  }

  const headerButton = "inline-flex size-7 items-center justify-center rounded-md text-muted hover:bg-raised hover:text-ink";
  return (
    <div data-ask-pellix-panel="" data-reset-pending={resetPending ? "" : undefined} data-listening={listening ? "" : undefined} className="pellix-ask-panel flex h-screen w-screen flex-col overflow-hidden rounded-xl bg-white shadow-xl dark:bg-neutral-900">
      <header data-pellix-drag-region="" className="flex h-11 shrink-0 items-center gap-2 border-b border-line px-3 select-none">
        <img src="/pellix-logo-orange.svg" alt="Pellix" width={20} height={20} draggable={false} style={{ width: 20, height: 20 }} />
        <span data-pellix-drag-region="" className="flex-1 truncate text-sm font-semibold text-ink">
          {t("ask.title")}
        </span>
        <button type="button" aria-label={t("ask.history")} aria-pressed={view === "history"} onClick={() => setView(view === "history" ? "chat" : "history")} className={cx(headerButton, view === "history" && "bg-raised text-brand")}>
          <History aria-hidden="true" className="size-4" />
        </button>
        <button type="button" aria-label={t("ask.openApp")} onClick={() => void openApp()} className={headerButton}>
          <ExternalLink aria-hidden="true" className="size-4" />
        </button>
        <button type="button" aria-label={t("ask.collapse")} onClick={toggle} className={headerButton}>
          <Minus aria-hidden="true" className="size-4" />
        </button>
        <button type="button" aria-label={t("common.close")} onClick={close} className={headerButton}>
          <X aria-hidden="true" className="size-4" />
        </button>
      </header>
      <div className="relative min-h-0 flex-1">
        <div className={cx("absolute inset-0", view !== "history" && "hidden")} data-testid="panel-history">
          <ChatList
            chats={chats.data ?? []}
            selectedChatId={selectedChat}
            onSelectChat={(id) => {
              setSelectedChat(id);
              setView("chat");
            }}
            onNewChat={() => {
              setSelectedChat(null);
              setView("chat");
            }}
            onDeleteChat={(id) => removeChat.mutate(id)}
            isDeleting={removeChat.isPending}
            isLoading={chats.isLoading}
          />
        </div>
        <div className={cx("absolute inset-0", view !== "chat" && "hidden")} data-testid="panel-chat">
          <ChatWindow
            ref={chatRef}
            chatId={selectedChat}
            showHeader={false}
            autoDetectAppContext
            initialTransferState={pending}
            onTransferConsumed={() => setPending(null)}
            onChatCreated={(id) => {
              setSelectedChat(id);
              void queryClient.invalidateQueries({ queryKey: kChatListKey });
            }}
          />
        </div>
      </div>
    </div>
  );
}

// Tests mount the page more than once per module load.
export function resetPanelReadyForTests(): void {
  readySent = false;
  try {
    sessionStorage.removeItem(kPanelViewKey);
  } catch {
    // nothing kept
  }
}
