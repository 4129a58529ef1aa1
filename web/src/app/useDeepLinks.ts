// Installs the deep-link handler (loaded as its own chunk) for a mounted provider. Only the main
// window follows links: the overlay, notification and Ask panel windows keep their own pages.
import { useEffect } from "react";
import { isDesktopShell } from "../platform/bridge";
import type { Navigate } from "./deepLinks";
import { isMainWindow } from "../lib/windows";

// Returns the function that removes the handler, also when the installation finishes only
// after it was called.
export function installDeepLinks(navigate?: Navigate): () => void {
  if (!isDesktopShell() || !isMainWindow()) return () => undefined;
  let unmounted = false;
  let remove: (() => void) | undefined;
  import("./deepLinks")
    .then((m) => m.setupDeepLinkHandler(navigate ?? m.navigateInWindow))
    .then(
      (fn) => {
        if (unmounted) fn();
        else remove = fn;
      },
      (error) => console.error("[useDeepLinks] Failed to setup deep link handler:", error),
    );
  return () => {
    unmounted = true;
    remove?.();
  };
}

export function useDeepLinks(navigate?: Navigate): void {
  useEffect(() => installDeepLinks(navigate), [navigate]);
}
