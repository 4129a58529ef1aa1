// The browser half of the desktop sign-in (route "/auth/desktop?code=..."), shown in the user's
// own browser. The desktop code is approved only when the signed-in user clicks to approve it:
// opening the link alone approves nothing, so a link sent by someone else cannot sign their
// desktop app in as this user. Inside the program the page is never shown: a link that brings it
// there meets a refusal, with nothing to approve.
import { useQuery } from "@tanstack/react-query";
import { CheckCircle2, Monitor, XCircle } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { apiRequest, ApiError } from "./apiClient";
import { Spinner } from "./Spinner";
import { Button } from "../ui/Button";
import { useT } from "../i18n/LocaleProvider";
import { isDesktopShell } from "../platform/bridge";
import { BrowserOnlyPage } from "./BrowserOnlyPage";

export const kAuthSuccessLink = "pellix://auth-success";

export interface UserProfile {
  id: number | string;
  email?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  name?: string | null;
}

export const kUserProfileKey = ["users", "me"] as const;

export function fetchUserProfile(): Promise<UserProfile> {
  return apiRequest<UserProfile>("GET", "/api/users/me/");
}

function isSignedOutFailure(error: unknown): boolean {
  return error instanceof ApiError && (error.status === 401 || error.status === 403);
}

type Phase = "confirm" | "authorizing" | "success" | "error";

export function DesktopAuthPage({ search = window.location.search }: { search?: string }) {
  if (isDesktopShell()) return <BrowserOnlyPage />;
  return <BrowserDesktopAuthPage search={search} />;
}

function BrowserDesktopAuthPage({ search }: { search: string }) {
  const t = useT();
  const code = new URLSearchParams(search).get("code");
  const profile = useQuery({
    queryKey: kUserProfileKey,
    queryFn: fetchUserProfile,
    enabled: code !== null && code !== "",
    retry: (count, error) => count < 1 && !isSignedOutFailure(error),
  });
  const [phase, setPhase] = useState<Phase>("confirm");
  const [message, setMessage] = useState("");
  const redirected = useRef(false);

  const signedOut = profile.isError;
  useEffect(() => {
    if (!signedOut || !code || redirected.current) return;
    redirected.current = true;
    const back = `/auth/desktop?code=${encodeURIComponent(code)}`;
    window.location.assign(`/login?redirectTo=${encodeURIComponent(back)}`);
  }, [signedOut, code]);

  if (!code) {
    return <AuthorizationFailed message={t("desktopAuth.noCode")} />;
  }
  if (phase === "error") return <AuthorizationFailed message={message} />;
  if (phase === "success") return <DesktopAuthSuccess />;
  if (profile.isPending) return <Spinner label={t("auth.checking")} />;
  if (profile.isError) return <Spinner label={t("desktopAuth.redirectingToLogin")} />;
  if (phase === "authorizing") return <Spinner label={t("desktopAuth.authorizing")} />;

  const approve = async () => {
    setPhase("authorizing");
    try {
      await apiRequest("POST", "/api/auth/desktop-approve/", { desktop_auth_token: code });
      setPhase("success");
    } catch (error) {
      console.error("Failed to approve desktop auth:", error);
      setMessage(t("desktopAuth.failed"));
      setPhase("error");
    }
  };

  const who = profile.data.email || profile.data.name || t("desktopAuth.yourAccount");
  return (
    <main className="pellix-desktop-auth pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-3">
        <div className="flex size-12 items-center justify-center rounded-full bg-brand/15" aria-hidden="true">
          <Monitor className="size-6 text-brand" />
        </div>
        <h1 className="pellix-title">{t("desktopAuth.confirmTitle")}</h1>
        <p className="pellix-text">{t("desktopAuth.confirmMessage", { account: who })}</p>
        <p className="pellix-text">{t("desktopAuth.confirmNote")}</p>
        <Button className="mt-2 w-full" onClick={approve}>
          {t("desktopAuth.approve")}
        </Button>
      </div>
    </main>
  );
}

export function AuthorizationFailed({ message }: { message: string }) {
  const t = useT();
  return (
    <main className="pellix-desktop-auth pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-3">
        <div className="flex size-12 items-center justify-center rounded-full bg-error/15" aria-hidden="true">
          <XCircle className="size-6 text-error" />
        </div>
        <h1 className="pellix-title">{t("desktopAuth.failedTitle")}</h1>
        <p className="pellix-text">{message || t("desktopAuth.failedFallback")}</p>
      </div>
    </main>
  );
}

export function DesktopAuthSuccess({ open = (link: string) => window.location.assign(link) }: { open?: (link: string) => void }) {
  const t = useT();
  const [late, setLate] = useState(false);
  const openRef = useRef(open);
  openRef.current = open;
  useEffect(() => {
    const first = setTimeout(() => openRef.current(kAuthSuccessLink), 1000);
    const second = setTimeout(() => setLate(true), 5000);
    return () => {
      clearTimeout(first);
      clearTimeout(second);
    };
  }, []);
  return (
    <main className="pellix-desktop-auth pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-3">
        <div className="flex size-12 items-center justify-center rounded-full bg-success/15" aria-hidden="true">
          <CheckCircle2 className="size-6 text-success" />
        </div>
        <h1 className="pellix-title">{t("desktopAuth.successTitle")}</h1>
        {late ? (
          <>
            <p className="pellix-text">{t("desktopAuth.clickBelow")}</p>
            <p className="pellix-text">{t("desktopAuth.notOpened")}</p>
            <Button className="mt-2 w-full" onClick={() => open(kAuthSuccessLink)}>
              {t("desktopAuth.open")}
            </Button>
          </>
        ) : (
          <>
            <p className="pellix-text">{t("desktopAuth.redirecting")}</p>
            <p className="pellix-text">{t("desktopAuth.shouldOpen")}</p>
          </>
        )}
      </div>
    </main>
  );
}
