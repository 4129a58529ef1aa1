// The callback page of the tool-authorisation service ("/auth/arcade?flow_id=..."): confirms the
// verification flow with the service. Inside the program a success says so and moves on to the
// settings after 1.5 s; a browser that is not signed in (401 or 403) hands the flow to the program
// through its link.
import { CheckCircle2, XCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { ApiError, apiRequest } from "../auth/apiClient";
import { Spinner } from "../auth/Spinner";
import { useT } from "../i18n/LocaleProvider";
import { navigateClientSide } from "../lib/navigation";
import { isDesktopShell } from "../platform/bridge";

export const kArcadeConfirmPath = "/api/integrations/arcade-verify-confirm/";
export const kArcadeSettingsDelayMs = 1500;

export function arcadeProgramLink(flowId: string): string {
  return `pellix://auth/arcade?flow_id=${encodeURIComponent(flowId)}`;
}

type Phase = "confirming" | "connected" | "handedOver" | "failed" | "noFlow";

export function ArcadeCallbackPage({
  search = window.location.search,
  open = (link: string) => window.location.assign(link),
}: {
  search?: string;
  open?: (link: string) => void;
}) {
  const t = useT();
  const flowId = new URLSearchParams(search).get("flow_id") ?? "";
  const [phase, setPhase] = useState<Phase>(flowId ? "confirming" : "noFlow");
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    if (!flowId) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const desktop = isDesktopShell();
    apiRequest("POST", kArcadeConfirmPath, { flow_id: flowId }).then(
      () => {
        if (!alive) return;
        setPhase("connected");
        if (desktop) timer = setTimeout(() => navigateClientSide("/settings"), kArcadeSettingsDelayMs);
      },
      (error) => {
        if (!alive) return;
        if (!desktop && error instanceof ApiError && (error.status === 401 || error.status === 403)) {
          setPhase("handedOver");
          openRef.current(arcadeProgramLink(flowId));
          return;
        }
        console.error("Failed to confirm the integration:", error);
        setPhase("failed");
      },
    );
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [flowId]);

  return (
    <main data-route="/auth/arcade" className="pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-3 text-center" role="status">
        {phase === "confirming" || phase === "handedOver" ? (
          <>
            <Spinner label={t(phase === "confirming" ? "arcade.confirming" : "arcade.handedOver")} />
            <p className="pellix-text">{t(phase === "confirming" ? "arcade.confirming" : "arcade.handedOver")}</p>
          </>
        ) : phase === "connected" ? (
          <>
            <div className="flex size-12 items-center justify-center rounded-full bg-success/15" aria-hidden="true">
              <CheckCircle2 className="size-6 text-success" />
            </div>
            <h1 className="pellix-title">{t("arcade.connected")}</h1>
          </>
        ) : (
          <>
            <div className="flex size-12 items-center justify-center rounded-full bg-error/15" aria-hidden="true">
              <XCircle className="size-6 text-error" />
            </div>
            <h1 className="pellix-title">{t("arcade.failedTitle")}</h1>
            <p className="pellix-text">{t(phase === "noFlow" ? "arcade.noFlow" : "arcade.failedMessage")}</p>
          </>
        )}
      </div>
    </main>
  );
}
