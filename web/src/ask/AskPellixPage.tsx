// The main window's Ask page: the chat list beside the chat view, the `chat` query parameter,
// and the chat transfer to and from the Ask panel.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { ApiError } from "../auth/apiClient";
import { useMinWidth, kWideLayoutPx } from "../lib/useMinWidth";
import { useToast } from "../lib/toasts";
import { useT } from "../i18n/LocaleProvider";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe } from "../platform/commands";
import { Spinner } from "../ui/Spinner";
import { cx } from "../ui/cx";
import { ChatList } from "./ChatList";
import { ChatWindow, type ChatWindowHandle } from "./ChatWindow";
import { chatKey, deleteChat, kChatListKey, listChats } from "./chatApi";
import { usePanelTransfer } from "./usePanelTransfer";

function chatParam(): string | null {
  const value = new URLSearchParams(window.location.search).get("chat")?.trim() ?? "";
  return value === "" ? null : value;
}

function replaceAddress(path: string) {
  window.history.replaceState(window.history.state, "", path);
}

export function AskPellixPage() {
  const { isAuthenticated } = useAuth();
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: isAuthenticated, retry: 1 });
  if (!profile.data && !profile.error) {
    return (
      <div className="flex h-[calc(100vh-3.5rem)] items-center justify-center">
        <Spinner />
      </div>
    );
  }
  return <AskPellixContent />;
}

function AskPellixContent() {
  const queryClient = useQueryClient();
  const toast = useToast();
  const t = useT();
  const wide = useMinWidth(kWideLayoutPx);
  const [selectedChat, setSelectedChat] = useState<string | null>(null);
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const chatRef = useRef<ChatWindowHandle>(null);
  const { transfer, received, consume } = usePanelTransfer();
  const receivedRef = useRef(received);
  receivedRef.current = received;

  const chats = useQuery({ queryKey: kChatListKey, queryFn: listChats, refetchOnWindowFocus: false, refetchOnReconnect: true });

  // The `chat` parameter opens that chat, unless a transfer came first.
  useEffect(() => {
    const param = chatParam();
    if (param && !receivedRef.current) {
      setSelectedChat(param);
      void queryClient.invalidateQueries({ queryKey: kChatListKey });
    }
  }, [queryClient]);

  useEffect(() => {
    if (transfer) setSelectedChat(transfer.chatId);
  }, [transfer]);

  // A chat the API does not give this user leaves the page on a new chat.
  useEffect(() => {
    if (!selectedChat) return;
    const unsubscribe = queryClient.getQueryCache().subscribe((event) => {
      const q = event.query;
      if (q.queryKey.join("/") !== chatKey(selectedChat).join("/")) return;
      const error = q.state.error;
      if (error instanceof ApiError && (error.status === 404 || error.status === 403)) {
        setSelectedChat(null);
        replaceAddress("/ask-pellix");
      }
    });
    return unsubscribe;
  }, [selectedChat, queryClient]);

  // Each showing of the panel while this page is open hands it this chat.
  useEffect(() => {
    if (!isDesktopShell()) return;
    return subscribe(
      "show-ask-pellix-panel",
      () => {
        const state = chatRef.current?.getTransferState();
        if (!state) return;
        call("store_chat_transfer", { direction: "main-to-panel", payload: JSON.stringify(state) }).catch((error) =>
          console.error("[AskPellixPage] Failed to store state for panel:", error),
        );
      },
      "[AskPellixPage]",
    );
  }, []);

  const collapseToPanel = async () => {
    const state = chatRef.current?.getTransferState();
    if (state) {
      try {
        await call("store_chat_transfer", { direction: "main-to-panel", payload: JSON.stringify(state) });
      } catch (error) {
        console.error("[AskPellixPage] Failed to collapse to panel:", error);
        return;
      }
    }
    call("show_ask_pellix_panel").catch((error) => console.error("[AskPellixPage] Failed to show panel:", error));
    call("set_ask_pellix_panel_expanded", { expanded: true }).catch((error) => console.error("[AskPellixPage] Failed to expand panel:", error));
    call("hide_main_window").catch((error) => console.error("[AskPellixPage] Failed to hide main:", error));
  };

  const removeChat = useMutation({
    mutationFn: deleteChat,
    onSuccess: (_, id) => {
      if (id === selectedChat) setSelectedChat(null);
      void queryClient.invalidateQueries({ queryKey: kChatListKey });
    },
    onError: () => toast.show("error", t("ask.deleteFailed")),
  });

  const choose = (id: string | null) => {
    setSelectedChat(id);
    setSidebarOpen(false);
    if (chatParam() !== null) replaceAddress("/ask-pellix");
  };

  const list = (
    <ChatList
      chats={chats.data ?? []}
      selectedChatId={selectedChat}
      onSelectChat={(id) => choose(id)}
      onNewChat={() => choose(null)}
      onDeleteChat={(id) => removeChat.mutate(id)}
      isDeleting={removeChat.isPending}
      isLoading={chats.isLoading}
    />
  );

  return (
    <div className="relative flex h-[calc(100vh-3.5rem)] min-h-0">
      {wide ? (
        <aside className="h-full shrink-0 border-r border-line" style={{ width: "18rem" }} aria-label={t("ask.history")}>
          {list}
        </aside>
      ) : (
        <>
          {sidebarOpen ? <button type="button" aria-label={t("ask.closeSidebar")} className="absolute inset-0 z-20 bg-black/40" onClick={() => setSidebarOpen(false)} /> : null}
          <aside
            aria-label={t("ask.history")}
            className={cx("absolute inset-y-0 left-0 z-30 border-r border-line shadow-xl transition-transform duration-200", sidebarOpen ? "translate-x-0" : "-translate-x-full")}
            style={{ width: "18rem" }}
          >
            {list}
          </aside>
        </>
      )}
      <div className="min-w-0 flex-1">
        <ChatWindow
          ref={chatRef}
          chatId={selectedChat}
          autoDetectAppContext
          autoSelectApp={false}
          initialTransferState={transfer}
          onTransferConsumed={consume}
          onToggleSidebar={wide ? undefined : () => setSidebarOpen((open) => !open)}
          onCollapseToPanel={isDesktopShell() ? () => void collapseToPanel() : undefined}
          onChatCreated={(id) => {
            setSelectedChat(id);
            void queryClient.invalidateQueries({ queryKey: kChatListKey });
          }}
        />
      </div>
    </div>
  );
}
