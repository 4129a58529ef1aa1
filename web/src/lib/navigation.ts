// Client-side navigation inside one window: the address changes through the history and the
// page's React tree follows it, without loading a new document. The providers of the page (its
// sign-in state, listeners and caches) stay as they are.
import { useSyncExternalStore } from "react";

const listeners = new Set<() => void>();

function notify(): void {
  readPosition();
  for (const listener of [...listeners]) listener();
}

// Where the window stands in its own history: each entry the pages push carries its index in
// the history state, and the highest index that forward can reach is kept for the window's
// session (a reload keeps both).
const kTopKey = "pellix_history_top";
let position = { index: 0, top: 0 };

function storedTop(): number | null {
  try {
    const value = Number(sessionStorage.getItem(kTopKey));
    return Number.isInteger(value) && value >= 0 ? value : null;
  } catch {
    return null;
  }
}

function storeTop(top: number): void {
  try {
    sessionStorage.setItem(kTopKey, String(top));
  } catch {
    // forward is then offered only within this page load
  }
}

function indexOf(state: unknown): number | null {
  const value = (state as { pellixIndex?: unknown } | null)?.pellixIndex;
  return typeof value === "number" && Number.isInteger(value) && value >= 0 ? value : null;
}

function readPosition(): void {
  let index = indexOf(window.history.state);
  if (index === null) {
    // An entry the pages did not push (the document's first): the start of the history.
    index = 0;
    window.history.replaceState({ ...(window.history.state ?? {}), pellixIndex: 0 }, "");
    position = { index, top: 0 };
    storeTop(0);
    return;
  }
  const top = Math.max(index, storedTop() ?? index);
  if (position.index !== index || position.top !== top) position = { index, top };
}

function subscribeToRoute(listener: () => void): () => void {
  if (listeners.size === 0) window.addEventListener("popstate", notify);
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) window.removeEventListener("popstate", notify);
  };
}

// The current route: path and query.
export function currentRoute(): string {
  return `${window.location.pathname}${window.location.search}`;
}

// Goes to `route` (a path of the program's own origin, with an optional query) in this window.
// Going to the route already shown changes nothing. `viaLink`: the move follows a link opened
// from outside the program, which the entry remembers (`reachedByLink`).
export function navigateClientSide(route: string, { viaLink = false }: { viaLink?: boolean } = {}): void {
  if (currentRoute() === route) return;
  readPosition();
  const index = position.index + 1;
  window.history.pushState(viaLink ? { pellixIndex: index, pellixViaLink: true } : { pellixIndex: index }, "", route);
  // A new entry drops the ones that forward could reach.
  storeTop(index);
  notify();
}

export interface HistoryPosition {
  canGoBack: boolean;
  canGoForward: boolean;
}

let snapshot: HistoryPosition = { canGoBack: false, canGoForward: false };
function historySnapshot(): HistoryPosition {
  readPosition();
  const canGoBack = position.index > 0;
  const canGoForward = position.index < position.top;
  if (snapshot.canGoBack !== canGoBack || snapshot.canGoForward !== canGoForward) snapshot = { canGoBack, canGoForward };
  return snapshot;
}

// Whether back and forward lead anywhere within this window's pages.
export function useHistoryPosition(): HistoryPosition {
  return useSyncExternalStore(subscribeToRoute, historySnapshot);
}

export function goBack(): void {
  if (historySnapshot().canGoBack) window.history.back();
}

export function goForward(): void {
  if (historySnapshot().canGoForward) window.history.forward();
}

// The page a path names: the exported documents are "ROUTE/index.html", so "/index.html" and
// "/settings/" are the pages "/" and "/settings".
export function pagePath(path: string): string {
  const page = path.replace(/\/index\.html$/, "/").replace(/\/+$/, "");
  return page === "" ? "/" : page;
}

// The path shown now; components using it render again on every navigation, the window's back
// and forward included.
export function useRoutePath(): string {
  return useSyncExternalStore(subscribeToRoute, () => window.location.pathname);
}

// The query shown now ("?id=42" or ""); like `useRoutePath`, also when only the query changes.
export function useRouteSearch(): string {
  return useSyncExternalStore(subscribeToRoute, () => window.location.search);
}

// Whether the page shown now was reached by a link opened from outside the program: such a page
// acts only on the user's own click.
export function reachedByLink(): boolean {
  return (window.history.state as { pellixViaLink?: unknown } | null)?.pellixViaLink === true;
}
