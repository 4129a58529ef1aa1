// The callback page of the tool-authorisation service ("/auth/arcade?flow_id=..."): confirms the
// verification flow with the service. Inside the program the page first shows what will be
// connected and to which account, and confirms only on the user's click: the page is reached by a
// link, which anyone can send. A success says so and moves on to the settings after 1.5 s. In the
// browser the page confirms at once, and a browser that is not signed in (401 or 403) hands the
// flow to the program through its link.
import { useQuery } from "@tanstack/react-query";
import { CheckCircle2, PlugZap, XCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { ApiError, apiRequest } from "../auth/apiClient";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { Spinner } from "../auth/Spinner";
import { Button } from "../ui/Button";
import { useT } from "../i18n/LocaleProvider";
import { navigateClientSide, useRouteSearch } from "../lib/navigation";
import { isDesktopShell } from "../platform/bridge";

export const kArcadeConfirmPath = "/api/integrations/arcade-verify-confirm/";
export const kArcadeSettingsDelayMs = 1500;

export function arcadeProgramLink(flowId: string): string {
  return `pellix://auth/arcade?flow_id=${encodeURIComponent(flowId)}`;
}

type Phase = "confirming" | "connected" | "handedOver" | "failed" | "noFlow";

export function ArcadeCallbackPage({ search, open = (link: string) => window.location.assign(link) }: { search?: string; open?: (link: string) => void }) {
  const routeSearch = useRouteSearch();
  const flowId = new URLSearchParams(search ?? routeSearch).get("flow_id") ?? "";
  // Each flow starts afresh: a second link that arrives while the page is shown is not covered by
  // a click given for the first.
  return <ArcadeFlow key={flowId} flowId={flowId} open={open} />;
}

function ArcadeFlow({ flowId, open }: { flowId: string; open: (link: string) => void }) {
  const t = useT();
  const [desktop] = useState(isDesktopShell);
  const [phase, setPhase] = useState<Phase>(flowId ? "confirming" : "noFlow");
  // Whether the user has agreed to the connection: inside the program only by a click.
  const [agreed, setAgreed] = useState(!desktop);
  const asking = phase === "confirming" && !agreed;
  const openRef = useRef(open);
  openRef.current = open;
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: asking, retry: 1 });

  useEffect(() => {
    if (!flowId || !agreed) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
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
  }, [flowId, agreed, desktop]);

  if (asking) {
    const account = profile.data?.email || profile.data?.name || null;
    return (
      <main data-route="/auth/arcade" className="pellix-centered">
        <div className="pellix-panel flex flex-col items-center gap-3 text-center" data-testid="arcade-confirm">
          <div className="flex size-12 items-center justify-center rounded-full bg-brand/15" aria-hidden="true">
            <PlugZap className="size-6 text-brand" />
          </div>
          <h1 className="pellix-title">{t("arcade.confirmTitle")}</h1>
          <p className="pellix-text">{t("arcade.confirmWhat")}</p>
          {profile.isPending ? (
            <Spinner label={t("auth.checking")} />
          ) : (
            <p className="pellix-text">
              {t("arcade.confirmAccount", { account: account ?? t("desktopAuth.yourAccount") })}
            </p>
          )}
          <p className="pellix-text text-xs break-all text-muted">{t("arcade.confirmFlow", { flow: flowId })}</p>
          <p className="pellix-text">{t("arcade.confirmNote")}</p>
          <div className="mt-2 flex w-full gap-2">
            <Button variant="outline" className="flex-1" onClick={() => navigateClientSide("/settings")}>
              {t("arcade.cancel")}
            </Button>
            <Button className="flex-1" disabled={profile.isPending} onClick={() => setAgreed(true)}>
              {t("arcade.confirm")}
            </Button>
          </div>
        </div>
      </main>
    );
  }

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
