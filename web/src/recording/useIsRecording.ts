// Whether a recording runs, as far as the page knows: true, false or undefined (not known yet).
// Outside the shell it is false from the start.
import { useEffect, useState } from "react";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe, type ListenedEvent } from "../platform/commands";

const kRefreshEvents: ListenedEvent[] = ["recording-finalized", "recording-discarded", "version-unsupported", "main-window-shown"];

export function useIsRecording(): boolean | undefined {
  const [desktop] = useState(isDesktopShell);
  const [recording, setRecording] = useState<boolean | undefined>(desktop ? undefined : false);

  useEffect(() => {
    if (!desktop) return;
    let alive = true;
    const refresh = () => {
      call("is_recording").then(
        (answer) => alive && setRecording(answer === true),
        (error) => {
          console.error("[useIsRecording] is_recording check failed:", error);
          if (alive) setRecording(false);
        },
      );
    };
    refresh();
    const removers = kRefreshEvents.map((event) =>
      subscribe(event, refresh, "[useIsRecording]", undefined, { failure: "Failed to register listeners:" }),
    );
    return () => {
      alive = false;
      for (const remove of removers) remove();
    };
  }, [desktop]);

  return recording;
}
