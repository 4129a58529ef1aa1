// Installs the deep-link handler (loaded as its own chunk) for a mounted provider.
import { useEffect } from "react";
import { isDesktopShell } from "../platform/bridge";
import type { Navigate } from "./deepLinks";

// Returns the function that removes the handler, also when the installation finishes only
// after it was called.
export function installDeepLinks(navigate?: Navigate): () => void {
  if (!isDesktopShell()) return () => undefined;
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
