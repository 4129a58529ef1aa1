// The list of the user's Ask chats with a new-chat button and a delete entry per chat.
import { MoreHorizontal, Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { Spinner } from "../ui/Spinner";
import { cx } from "../ui/cx";
import type { ChatSummary } from "./chatApi";
import { englishT, useT, type Translate } from "../i18n/LocaleProvider";

export interface ChatListProps {
  chats: ChatSummary[];
  selectedChatId: string | null;
  onSelectChat(id: string): void;
  onDeleteChat(id: string): void;
  onNewChat(): void;
  isDeleting: boolean;
  isLoading: boolean;
}

export function timeSince(iso: string | null | undefined, now = Date.now(), t: Translate = englishT): string {
  const at = iso ? Date.parse(iso) : NaN;
  if (Number.isNaN(at)) return "";
  const s = Math.max(0, Math.round((now - at) / 1000));
  if (s < 60) return t("ask.time.justNow");
  const m = Math.floor(s / 60);
  if (m < 60) return t("ask.time.minutes", { n: m });
  const h = Math.floor(m / 60);
  if (h < 24) return t("ask.time.hours", { n: h });
  return t("ask.time.days", { n: Math.floor(h / 24) });
}

export function ChatList({ chats, selectedChatId, onSelectChat, onDeleteChat, onNewChat, isDeleting, isLoading }: ChatListProps) {
  const t = useT();
  const [menuFor, setMenuFor] = useState<string | null>(null);
  return (
    <div className="flex h-full min-h-0 flex-col bg-surface text-ink">
      <div className="p-3">
        <button type="button" onClick={onNewChat} className="inline-flex h-9 w-full items-center justify-center gap-1.5 rounded-lg bg-brand text-sm font-medium text-white hover:bg-brand-hover">
          <Plus aria-hidden="true" className="size-4" /> {t("ask.newChat")}
        </button>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 pb-2">
        {isLoading ? (
          <div className="flex justify-center py-6">
            <Spinner size="sm" />
          </div>
        ) : chats.length === 0 ? (
          <div className="px-3 py-6 text-center">
            <p className="text-sm font-medium">{t("ask.noChats")}</p>
            <p className="mt-1 text-xs text-muted">{t("ask.noChatsHint")}</p>
          </div>
        ) : (
          <ul aria-label={t("ask.chats")} className="flex flex-col gap-0.5">
            {chats.map((c) => (
              <li key={c.id} className={cx("group relative flex items-center rounded-lg", c.id === selectedChatId ? "bg-raised" : "hover:bg-raised")}>
                <button type="button" onClick={() => onSelectChat(c.id)} className="min-w-0 flex-1 px-3 py-2 text-left" aria-current={c.id === selectedChatId ? "true" : undefined}>
                  <span className="block truncate text-sm">{c.title || t("ask.newConversation")}</span>
                  <span className="block text-xs text-muted">{timeSince(c.updated_at, Date.now(), t)}</span>
                </button>
                <button type="button" aria-label={t("ask.chatOptions")} onClick={() => setMenuFor(menuFor === c.id ? null : c.id)} className="mr-1 rounded-md p-1 text-muted hover:bg-surface">
                  <MoreHorizontal aria-hidden="true" className="size-4" />
                </button>
                {menuFor === c.id ? (
                  <div role="menu" className="absolute top-full right-1 z-10 rounded-md border border-line bg-surface py-1 shadow-lg">
                    <button
                      type="button"
                      role="menuitem"
                      disabled={isDeleting}
                      onClick={() => {
                        onDeleteChat(c.id);
                        setMenuFor(null);
                      }}
                      className="flex items-center gap-1.5 px-3 py-1.5 text-sm text-error hover:bg-raised disabled:opacity-50"
                    >
                      <Trash2 aria-hidden="true" className="size-3.5" />
                      {isDeleting ? t("ask.deleting") : t("ask.deleteChat")}
                    </button>
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
