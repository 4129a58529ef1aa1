// The sign-in page. Inside the shell: one button that starts the desktop sign-in through the
// browser. In a browser the service's web sign-in is not part of these pages.
import { useEffect, useState } from "react";
import { toOwnRoute } from "../lib/ownRoute";
import { isDesktopShell } from "../platform/bridge";
import { useAuth, useLoginError } from "./AuthProvider";
import { Spinner } from "./Spinner";

export function LoginPage({ redirect = true }: { redirect?: boolean }) {
  const { isAuthenticated, isLoading, login } = useAuth();
  const [error, setError] = useLoginError();
  const [connecting, setConnecting] = useState(false);

  useEffect(() => {
    if (!redirect || !isAuthenticated) return;
    const target = toOwnRoute(new URLSearchParams(window.location.search).get("redirectTo")) ?? "/";
    window.location.assign(target);
  }, [redirect, isAuthenticated]);

  if (!isDesktopShell()) {
    return (
      <main className="pellix-login">
        <h1>Sign in to your account</h1>
        <p>Sign in on the Pellix web application to continue.</p>
      </main>
    );
  }
  if (isAuthenticated) return <Spinner label="Redirecting..." />;
  if (isLoading && !connecting) return <Spinner label="Checking authentication..." />;

  const onSignIn = async () => {
    setError("");
    setConnecting(true);
    try {
      await login();
    } catch (failure) {
      console.error("Device flow login failed:", failure);
      setError(failure instanceof Error && failure.message ? failure.message : "Device flow login failed");
    } finally {
      setConnecting(false);
    }
  };

  return (
    <main className="pellix-login">
      <img src="/favicon.ico" alt="Pellix" width={48} height={48} />
      <h1>Sign in to your account</h1>
      <span aria-hidden="true">🛡️</span>
      <p>Please sign in to access your meetings and notes</p>
      <div role="alert" className="pellix-login-error" hidden={error === ""}>
        <strong>Authentication Error</strong>
        <p>{error}</p>
      </div>
      <button type="button" onClick={onSignIn} disabled={connecting}>
        {connecting ? (
          <>
            <span className="pellix-button-spinner" aria-hidden="true" /> Connecting...
          </>
        ) : (
          "Sign In with Browser"
        )}
      </button>
    </main>
  );
}

export default LoginPage;
