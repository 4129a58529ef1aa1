// The sign-in page. Inside the shell: one button that starts the desktop sign-in through the
// browser. In a browser the service's web sign-in is not part of these pages.
import { AlertCircle, Globe, ShieldCheck } from "lucide-react";
import { useEffect, useState } from "react";
import { VersionDisplay } from "../settings/VersionDisplay";
import { Button } from "../ui/Button";
import { toOwnRoute } from "../lib/ownRoute";
import { reachedByLink } from "../lib/navigation";
import { BrowserOnlyPage } from "./BrowserOnlyPage";
import { isDesktopShell } from "../platform/bridge";
import { useAuth, useLoginError } from "./AuthProvider";
import { Spinner } from "./Spinner";
import { useT } from "../i18n/LocaleProvider";
import { describeSignInError } from "./signInErrors";

export function SignInErrorText({ text }: { text: string }) {
  const t = useT();
  const { sentence, detail } = describeSignInError(text, t);
  return (
    <>
      <p className="mt-1">{sentence}</p>
      {detail && detail !== sentence ? <p className="mt-1 text-xs break-words text-muted">{detail}</p> : null}
    </>
  );
}

export function LoginPage({ redirect = true }: { redirect?: boolean }) {
  const t = useT();
  const { isAuthenticated, isLoading, login } = useAuth();
  const [error, setError] = useLoginError();
  const [connecting, setConnecting] = useState(false);
  // A link from outside the program does not get to start a sign-in, nor to pick the page that
  // follows it.
  const refused = redirect && isDesktopShell() && reachedByLink();

  useEffect(() => {
    if (!redirect || refused || !isAuthenticated) return;
    const target = toOwnRoute(new URLSearchParams(window.location.search).get("redirectTo")) ?? "/";
    window.location.assign(target);
  }, [redirect, refused, isAuthenticated]);

  if (refused) return <BrowserOnlyPage />;

  if (!isDesktopShell()) {
    return (
      <main className="pellix-login pellix-centered">
        <div className="pellix-panel">
          <h1 className="pellix-title">{t("login.title")}</h1>
          <p className="pellix-text mt-2">{t("login.webHint")}</p>
        </div>
      </main>
    );
  }
  if (isAuthenticated) return <Spinner label={t("login.redirecting")} />;
  if (isLoading && !connecting) return <Spinner label={t("auth.checking")} />;

  const onSignIn = async () => {
    setError("");
    setConnecting(true);
    try {
      await login();
    } catch (failure) {
      console.error("Device flow login failed:", failure);
      setError(failure instanceof Error && failure.message ? failure.message : t("login.failed"));
    } finally {
      setConnecting(false);
    }
  };

  return (
    <main className="pellix-login pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-4">
        <img src="/pellix-logo.png" alt="Pellix" width={48} height={48} className="size-12 rounded-xl" />
        <h1 className="pellix-title">{t("login.title")}</h1>
        <div className="flex size-12 items-center justify-center rounded-full bg-brand/15" aria-hidden="true">
          <ShieldCheck className="size-6 text-brand" />
        </div>
        <p className="pellix-text">{t("login.subtitle")}</p>
        <div role="alert" className="pellix-login-error w-full rounded-lg border border-error/30 bg-error/10 p-3 text-left text-sm text-error" hidden={error === ""}>
          <strong className="flex items-center gap-1.5">
            <AlertCircle className="size-4" aria-hidden="true" /> {t("login.errorTitle")}
          </strong>
          {error ? <SignInErrorText text={error} /> : null}
        </div>
        <Button className="w-full" onClick={onSignIn} disabled={connecting} busy={connecting} icon={<Globe className="size-4" aria-hidden="true" />}>
          {connecting ? t("login.connecting") : t("login.button")}
        </Button>
      </div>
      <VersionDisplay />
    </main>
  );
}

export default LoginPage;
