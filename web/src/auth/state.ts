// The sign-in state a provider holds, the view derived from it, and the interface every sign-in
// provider offers (desktop and web alike).
import type { AuthError } from "./errors";

export type AuthState =
  | { status: "loading" }
  | { status: "idle" }
  | { status: "unauthenticated" }
  | { status: "authenticated"; token: string }
  | { status: "error"; error: AuthError };

export interface AuthHelpers {
  isAuthenticated: boolean;
  isLoading: boolean;
  token: string | null;
  error: AuthError | null;
}

export function getAuthHelpers(state: AuthState): AuthHelpers {
  return {
    isAuthenticated: state.status === "authenticated",
    isLoading: state.status === "loading",
    token: state.status === "authenticated" ? state.token : null,
    error: state.status === "error" ? state.error : null,
  };
}

export type AuthStateListener = (state: AuthState) => void;

export interface AuthProviderApi {
  login(): Promise<void>;
  completeLogin(token: unknown): Promise<void>;
  cancelAuth(): Promise<void>;
  logout(): Promise<void>;
  checkAuthStatus(): Promise<void>;
  isAuthInProgress(): boolean;
  startPolling(): void;
  stopPolling(): void;
  destroy(): void;
  getAuthState(): AuthState;
  onAuthStateChange(listener: AuthStateListener): () => void;
}

function sameState(a: AuthState, b: AuthState): boolean {
  if (a.status !== b.status) return false;
  if (a.status === "authenticated" && b.status === "authenticated") return a.token === b.token;
  if (a.status === "error" && b.status === "error") return a.error.message === b.error.message;
  return true;
}

// Holds the state and its listeners. Listeners hear of real changes only; one that throws is
// logged and the others are still called.
export abstract class BaseAuthProvider {
  private state_: AuthState = { status: "loading" };
  private readonly listeners_ = new Set<AuthStateListener>();

  getAuthState(): AuthState {
    return this.state_;
  }

  onAuthStateChange(listener: AuthStateListener): () => void {
    this.listeners_.add(listener);
    this.notify(listener);
    return () => {
      this.listeners_.delete(listener);
    };
  }

  protected setState(next: AuthState): void {
    if (sameState(this.state_, next)) return;
    this.state_ = next;
    for (const listener of [...this.listeners_]) this.notify(listener);
  }

  private notify(listener: AuthStateListener): void {
    try {
      listener(this.state_);
    } catch (error) {
      console.error("Error in auth state listener:", error);
    }
  }
}
