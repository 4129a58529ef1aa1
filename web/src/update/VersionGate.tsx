// The version gate of every window: a spinner while the version check runs, then the pages —
// or, in the main window only, the forced-update dialog in their place, or its banner above
// them while a recording runs.
import type { ReactNode } from "react";
import { isMainWindow } from "../lib/windows";
import { useIsRecording } from "../recording/useIsRecording";
import { Spinner } from "../ui/Spinner";
import { useT } from "../i18n/LocaleProvider";
import { ForceUpdateBanner, ForceUpdateDialog } from "./ForceUpdate";
import { chooseUpdateGate, useMinVersionCheck } from "./useMinVersionCheck";

export function VersionGate({ children }: { children: ReactNode }) {
  const t = useT();
  const check = useMinVersionCheck();
  const recording = useIsRecording();
  if (check.isChecking) {
    return (
      <div className="flex min-h-screen items-center justify-center bg-page">
        <Spinner size="lg" label={t("common.loading")} />
      </div>
    );
  }
  const gate = chooseUpdateGate(check.requiresUpdate, recording, isMainWindow());
  if (gate === "dialog") return <ForceUpdateDialog minVersion={check.minVersion} />;
  if (gate === "banner") {
    return (
      <>
        <ForceUpdateBanner />
        {children}
      </>
    );
  }
  return <>{children}</>;
}
