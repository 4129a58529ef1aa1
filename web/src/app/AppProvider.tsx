// `AppProvider`: what every page of every window runs inside. It owns the page's sign-in
// provider and request cache, starts the deep-link handler, crash reporting and the log
// forwarding inside the shell, re-checks the sign-in when another window reports a change, and
// mounts, outermost first: the request cache, the colour theme, the language, analytics, the
// sign-in state, toasts with the app's error boundary, the window's recording store, the version gate, the guard around the
// page and the desktop wrapper (recording notices, permission set-up).
import { QueryClientProvider, useQuery, type QueryClient } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { AuthProvider, createAuthProvider, setSignOutHook, useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { ConditionalRouteProtection } from "../auth/RouteProtection";
import type { AuthProviderApi } from "../auth/state";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe } from "../platform/commands";
import { AnalyticsProvider, identifyAnalyticsUser, resetAnalytics } from "./analytics";
import { initNativeCrashReporting, setCrashReportUser } from "../lib/crashReporting";
import { createQueryClient } from "./queryClient";
import { AppWithToasts } from "../lib/toasts";
import { installDeepLinks } from "./useDeepLinks";
import { LocaleProvider } from "../i18n/LocaleProvider";
import { DesktopAppWrapper } from "../permissions/DesktopAppWrapper";
import { RecordingProvider } from "../recording/useRecording";
import { ThemeProvider, ThemeSync } from "../theme/ThemeProvider";
import { VersionGate } from "../update/VersionGate";
import "../styles/app.css";

setSignOutHook(resetAnalytics);

// Effects of a mounted provider inside the shell, in their start order. Returns the clean-up.
export function startShellServices(provider: AuthProviderApi, queryClient: QueryClient): () => void {
  const removeDeepLinks = installDeepLinks();
  void initNativeCrashReporting();
  import("./consoleForwarder").then((m) => m.installConsoleForwarder()).catch(() => undefined);
  const removeAuthListener = subscribe(
    "auth-state-changed",
    () => {
      provider.checkAuthStatus().then(
        () => queryClient.resetQueries(),
        (error) => {
          console.error("[AppProvider] Failed to re-check auth after state change:", error);
          queryClient.clear();
        },
      );
    },
    "[AppProvider]",
  );
  return () => {
    removeDeepLinks();
    removeAuthListener();
  };
}

export function AppProvider({ children, path }: { children: ReactNode; path?: string }) {
  const [provider] = useState(createAuthProvider);
  const [queryClient] = useState(createQueryClient);

  useEffect(() => {
    const stop = isDesktopShell() ? startShellServices(provider, queryClient) : () => undefined;
    return () => {
      stop();
      provider.destroy();
    };
  }, [provider, queryClient]);

  return (
    <QueryClientProvider client={queryClient}>
      <ThemeProvider>
        <ThemeSync />
        <LocaleProvider>
          <AnalyticsProvider>
            <AuthProvider provider={provider} autoCheck>
              <UserContextSync />
              <AppWithToasts>
                <RecordingProvider>
                  <VersionGate>
                    <ConditionalRouteProtection path={path}>
                      <DesktopAppWrapper>{children}</DesktopAppWrapper>
                    </ConditionalRouteProtection>
                  </VersionGate>
                </RecordingProvider>
              </AppWithToasts>
            </AuthProvider>
          </AnalyticsProvider>
        </LocaleProvider>
      </ThemeProvider>
    </QueryClientProvider>
  );
}

// Each time the signed-in user's profile loads, tells the crash-report clients and analytics
// who the user is. Failures are ignored.
function UserContextSync() {
  const { isAuthenticated } = useAuth();
  const profile = useQuery({
    queryKey: kUserProfileKey,
    queryFn: fetchUserProfile,
    enabled: isAuthenticated,
    refetchOnWindowFocus: true,
    retry: 1,
  });
  const data = isAuthenticated ? profile.data : undefined;
  useEffect(() => {
    if (!data) return;
    const id = String(data.id);
    const name = data.name ?? ([data.first_name, data.last_name].filter(Boolean).join(" ") || null);
    const email = data.email ?? null;
    setCrashReportUser({ id, email, username: name });
    if (isDesktopShell()) {
      call("set_user_context", { userId: id, username: name, email }).catch(() => undefined);
    }
    identifyAnalyticsUser(id, email, name);
  }, [data]);
  return null;
}
