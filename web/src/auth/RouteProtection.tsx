// The screens that guard the protected pages: while the sign-in state loads, while the user
// completes the sign-in in the browser, and the sign-in screen in place of the page.
import { Globe } from "lucide-react";
import { lazy, Suspense, useEffect, useState, type ReactNode } from "react";
import { useRoutePath } from "../lib/navigation";
import { isForeignWindowRoute, pageWindowLabel } from "../lib/windows";
import { isDesktopShell } from "../platform/bridge";
import { useAuth, useAuthProvider } from "./AuthProvider";
import { Spinner } from "./Spinner";
import { Button } from "../ui/Button";
import { useT } from "../i18n/LocaleProvider";

const kUnguardedPrefixes = [
  "/login",
  "/register",
  "/accept-invite",
  "/forgot-password",
  "/reset-password",
  "/shared",
  "/auth/callback/calendar",
  "/billing/callback",
  "/offer",
  "/overlay",
  "/notification",
  "/ask-pellix-panel",
];

export function isUnguardedPath(path: string): boolean {
  return kUnguardedPrefixes.some((prefix) => path.startsWith(prefix));
}

export function ConditionalRouteProtection({ path, children }: { path?: string; children: ReactNode }) {
  const shown = useRoutePath();
  const [label] = useState(pageWindowLabel);
  const current = path ?? shown;
  // A small window's route in another window shows Home there, which is guarded.
  if (isUnguardedPath(current) && !isForeignWindowRoute(current, label)) return <>{children}</>;
  return <ProtectedRoute>{children}</ProtectedRoute>;
}

export function ProtectedRoute({ children }: { children: ReactNode }) {
  const { isAuthenticated, isLoading } = useAuth();
  if (isLoading) return <DesktopAuthLoadingComponent />;
  if (!isAuthenticated) return <LoginComponent />;
  return <>{children}</>;
}

export function DesktopAuthLoadingComponent() {
  const t = useT();
  const provider = useAuthProvider();
  const [inProgress, setInProgress] = useState(() => provider.isAuthInProgress());
  useEffect(() => {
    setInProgress(provider.isAuthInProgress());
    const timer = setInterval(() => setInProgress(provider.isAuthInProgress()), 1000);
    return () => clearInterval(timer);
  }, [provider]);
  return inProgress ? <DesktopAuthWaiting /> : <Spinner label={t("auth.checking")} />;
}

export function DesktopAuthWaiting() {
  const t = useT();
  const provider = useAuthProvider();
  const onCancel = () => {
    provider.cancelAuth().catch((error) => console.error("Failed to cancel authentication:", error));
  };
  return (
    <main className="pellix-auth-waiting pellix-centered">
      <div className="pellix-panel flex flex-col items-center gap-4">
        <div className="flex size-12 items-center justify-center rounded-full bg-brand/15" aria-hidden="true">
          <Globe className="size-6 text-brand" />
        </div>
        <h1 className="pellix-title">{t("auth.waiting.title")}</h1>
        <p className="pellix-text whitespace-pre-line">{t("auth.waiting.message")}</p>
        <p className="flex items-center gap-2 text-sm font-medium text-ink">
          <span className="pellix-pulse size-2.5 animate-pulse rounded-full bg-brand" aria-hidden="true" /> {t("auth.waiting.status")}
        </p>
        <Button variant="outline" className="w-full" onClick={onCancel}>
          {t("auth.waiting.cancel")}
        </Button>
        <p className="pellix-note text-xs text-muted">{t("auth.waiting.cancelNote")}</p>
      </div>
    </main>
  );
}

const LazyLoginPage = lazy(() => import("./LoginPage"));

export function LoginComponent() {
  const t = useT();
  const desktop = isDesktopShell();
  useEffect(() => {
    if (desktop) return;
    const here = `${window.location.pathname}${window.location.search}`;
    window.location.assign(`/login?redirectTo=${encodeURIComponent(here)}`);
  }, [desktop]);
  if (!desktop) return null;
  return (
    <Suspense fallback={<Spinner label={t("login.loading")} />}>
      <LazyLoginPage redirect={false} />
    </Suspense>
  );
}
