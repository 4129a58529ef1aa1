// The sign-in provider's React side: `createAuthProvider`, the `AuthProvider` that publishes
// the provider's state to the pages, `useAuth` and `useAuthProvider`.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktopShell } from "../platform/bridge";
import { DesktopAuthProvider } from "./DesktopAuthProvider";
import { AuthError } from "./errors";
import { getAuthHelpers, type AuthHelpers, type AuthProviderApi, type AuthState } from "./state";
import { WebAuthProvider } from "./WebAuthProvider";

export function createAuthProvider(): AuthProviderApi {
  return isDesktopShell() ? new DesktopAuthProvider() : new WebAuthProvider();
}

interface AuthContextValue extends AuthHelpers {
  state: AuthState;
  provider: AuthProviderApi;
  login(): Promise<void>;
  logout(): Promise<void>;
  checkAuthStatus(): Promise<void>;
  // The text of the last failed sign-in, for the sign-in screen. Kept here, not in the screen:
  // a sign-in attempt swaps the screen for the loading screen, and the one shown after the
  // failure is a new one.
  loginError: string;
  setLoginError(text: string): void;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function AuthProvider({
  provider,
  autoCheck,
  children,
}: {
  provider: AuthProviderApi;
  autoCheck: boolean;
  children: ReactNode;
}) {
  const [state, setState] = useState<AuthState>(() => provider.getAuthState());
  const [loginError, setLoginError] = useState("");
  useEffect(() => provider.onAuthStateChange(setState), [provider]);
  useEffect(() => {
    if (!autoCheck) return;
    provider.checkAuthStatus().catch((error) => console.error("Failed to check authentication status on mount:", error));
  }, [provider, autoCheck]);

  const value = useMemo<AuthContextValue>(
    () => ({
      ...getAuthHelpers(state),
      state,
      provider,
      login: () => provider.login(),
      logout: () => provider.logout(),
      checkAuthStatus: () => provider.checkAuthStatus(),
      loginError,
      setLoginError,
    }),
    [state, provider, loginError],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

function useAuthContext(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error("useAuth must be used inside AuthProvider");
  return value;
}

export function useAuthProvider(): AuthProviderApi {
  return useAuthContext().provider;
}

// The sign-in screen's error text, which outlives the screen itself.
export function useLoginError(): [string, (text: string) => void] {
  const { loginError, setLoginError } = useAuthContext();
  return [loginError, setLoginError];
}

// Called after every successful sign-out through `useAuth` (the analytics identity is reset).
let onSignedOut: () => void = () => undefined;
export function setSignOutHook(hook: () => void): void {
  onSignedOut = hook;
}

function asAuthError(error: unknown, message: string): AuthError {
  return error instanceof AuthError ? error : new AuthError(message, "UNKNOWN_ERROR", error);
}

// The signed-in view and the three operations, each remembering its last failure.
export function useAuth() {
  const context = useAuthContext();
  const [lastError, setLastError] = useState<AuthError | null>(null);
  const contextRef = useRef(context);
  contextRef.current = context;

  const wrap = useCallback(
    (op: "login" | "logout" | "checkAuthStatus", message: string) => async () => {
      try {
        setLastError(null);
        await contextRef.current[op]();
        if (op === "logout") onSignedOut();
      } catch (error) {
        const mapped = asAuthError(error, message);
        setLastError(mapped);
        throw mapped;
      }
    },
    [],
  );
  const login = useMemo(() => wrap("login", "Login failed"), [wrap]);
  const logout = useMemo(() => wrap("logout", "Logout failed"), [wrap]);
  const checkAuthStatus = useMemo(() => wrap("checkAuthStatus", "Failed to check authentication status"), [wrap]);

  return {
    isAuthenticated: context.isAuthenticated,
    isLoading: context.isLoading,
    token: context.token,
    error: context.error ?? lastError,
    state: context.state,
    login,
    logout,
    checkAuthStatus,
  };
}
