// Page-wide recording flags and the meeting-list notifier, shared by every recording control of
// one page.
import type { QueryClient } from "@tanstack/react-query";
import { useSyncExternalStore } from "react";

// A boolean with subscribers; setting the value it already has notifies nobody.
export class ObservableFlag {
  private value = false;
  private readonly listeners = new Set<() => void>();

  get(): boolean {
    return this.value;
  }

  set(next: boolean): void {
    if (next === this.value) return;
    this.value = next;
    for (const l of [...this.listeners]) l();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

// A finalize of the recording is under way somewhere in this page.
export const finalizingFlag = new ObservableFlag();
// A discard started from the meeting page is under way.
export const discardingFlag = new ObservableFlag();
// The last finalize of the running recording failed; its audio waits for another Finalize.
export const finalizeFailedFlag = new ObservableFlag();
// That failure was the service refusing the sign-in (401): a new sign-in is needed, not a
// better connection.
export const finalizeSignInFailedFlag = new ObservableFlag();

// Whether a failure's text says the service refused the sign-in.
export function isSignInRefusal(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return /\b401\b|unauthori[sz]ed|invalid token|not signed in|invalid or expired token/i.test(text);
}

export function useFlag(flag: ObservableFlag): boolean {
  return useSyncExternalStore(flag.subscribe, () => flag.get());
}

const meetingListRefreshers = new Set<() => void>();

// Meeting-list views register a refresh callback; the returned function removes it.
export function onMeetingListRefresh(refresh: () => void): () => void {
  meetingListRefreshers.add(refresh);
  return () => meetingListRefreshers.delete(refresh);
}

// Marks every cached answer whose key begins with "meetings" as stale, then tells the lists.
export function invalidateMeetingLists(queryClient: QueryClient | null): void {
  void queryClient?.invalidateQueries({ queryKey: ["meetings"] });
  for (const refresh of [...meetingListRefreshers]) {
    try {
      refresh();
    } catch (error) {
      console.error("Meeting list refresh failed:", error);
    }
  }
}
