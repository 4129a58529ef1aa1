// Client-side navigation inside one window: the address changes through the history and the
// page's React tree follows it, without loading a new document. The providers of the page (its
// sign-in state, listeners and caches) stay as they are.
import { useSyncExternalStore } from "react";

const listeners = new Set<() => void>();

function notify(): void {
  for (const listener of [...listeners]) listener();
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
// Going to the route already shown changes nothing.
export function navigateClientSide(route: string): void {
  if (currentRoute() === route) return;
  window.history.pushState(null, "", route);
  notify();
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
