// The main window's side of a chat coming over from the Ask panel: the pending payload at mount
// and every "panel-to-main-transfer-ready". The same payload text is taken once, however it
// arrives.
import { useEffect, useRef, useState } from "react";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe } from "../platform/commands";
import { parseTransfer, type ChatTransferState } from "./transfer";

export function usePanelTransfer(): { transfer: ChatTransferState | null; received: boolean; consume(): void } {
  const [transfer, setTransfer] = useState<ChatTransferState | null>(null);
  const [received, setReceived] = useState(false);
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (!isDesktopShell()) return;
    let alive = true;
    const take = (payload: unknown) => {
      if (!alive || typeof payload !== "string" || payload === "" || payload === last.current) return;
      last.current = payload;
      try {
        setTransfer(parseTransfer(payload));
        setReceived(true);
      } catch (error) {
        console.error("[usePanelTransfer] Failed to parse transfer payload:", error);
      }
    };
    call("get_pending_chat_transfer", { direction: "panel-to-main" }).then(take, (error) =>
      console.error("[usePanelTransfer] mount-time check failed:", error),
    );
    const remove = subscribe("panel-to-main-transfer-ready", take, "[usePanelTransfer]", undefined, {
      failure: "failed to register listener:",
    });
    return () => {
      alive = false;
      remove();
    };
  }, []);
  return { transfer, received, consume: () => setTransfer(null) };
}
