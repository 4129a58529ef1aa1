// Whether the back end still supports this version, asked once per page load and raised by a
// later "version-unsupported". A failed or slow check never blocks the pages.
import { useEffect, useState } from "react";
import { isDesktopShell } from "../platform/bridge";
import { call, kCallTimeLimits, subscribe } from "../platform/commands";

export interface VersionCheckState {
  requiresUpdate: boolean;
  isChecking: boolean;
  minVersion: string | null;
}

export type UpdateGate = "app" | "dialog" | "banner";

export function chooseUpdateGate(requiresUpdate: boolean, recording: boolean | undefined, isMain: boolean): UpdateGate {
  if (!isMain || !requiresUpdate) return "app";
  if (recording === undefined) return "app";
  return recording ? "banner" : "dialog";
}

export function useMinVersionCheck(): VersionCheckState {
  const [desktop] = useState(isDesktopShell);
  const [state, setState] = useState<VersionCheckState>({ requiresUpdate: false, isChecking: desktop, minVersion: null });

  useEffect(() => {
    if (!desktop) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error("Version check timed out")), kCallTimeLimits.check_min_version);
    });
    Promise.race([call("check_min_version"), limit])
      .then(
        (answer) => {
          if (alive) setState({ requiresUpdate: !answer.supported, isChecking: false, minVersion: answer.min_version ?? null });
        },
        (error) => {
          // Not forwarded to the program's log: its start-up check reports a failing check once.
          console.info("[ForceUpdate] Version check failed:", error);
          if (alive) setState((s) => (s.isChecking ? { requiresUpdate: false, isChecking: false, minVersion: null } : s));
        },
      )
      .finally(() => clearTimeout(timer));
    const remove = subscribe(
      "version-unsupported",
      (minVersion) => {
        if (alive) setState({ requiresUpdate: true, isChecking: false, minVersion: typeof minVersion === "string" ? minVersion : null });
      },
      "[ForceUpdate] Failed to register event listener:",
    );
    return () => {
      alive = false;
      clearTimeout(timer);
      remove();
    };
  }, [desktop]);

  return state;
}
