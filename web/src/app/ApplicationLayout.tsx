// The frame of the general pages: the top bar with the account menu, and the move to the Ask
// chat when a chat comes over from the Ask panel.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, type ReactNode } from "react";
import { useAuth } from "../auth/AuthProvider";
import { isDesktopShell } from "../platform/bridge";
import { subscribe } from "../platform/commands";

export function useNavigateToAskPellix(navigate: (route: string) => void = (r) => window.location.assign(r)): void {
  useEffect(() => {
    if (!isDesktopShell()) return;
    return subscribe(
      "navigate-to-ask-pellix",
      () => {
        if (window.location.pathname !== "/ask-pellix") navigate("/ask-pellix");
      },
      "[ApplicationLayout]",
    );
  }, [navigate]);
}

export function AccountDropdownMenu() {
  const { logout, isAuthenticated } = useAuth();
  const queryClient = useQueryClient();
  if (!isAuthenticated) return null;
  const onSignOut = async () => {
    try {
      await logout();
      queryClient.clear();
    } catch (error) {
      console.error("Sign out failed:", error);
      queryClient.clear();
      window.location.assign("/login");
    }
  };
  return (
    <nav className="pellix-account-menu" aria-label="Account">
      <button type="button" onClick={onSignOut}>
        Sign out
      </button>
    </nav>
  );
}

export function ApplicationLayout({ children }: { children: ReactNode }) {
  useNavigateToAskPellix();
  return (
    <div className="pellix-app-layout">
      <header className="pellix-top-bar">
        <span className="pellix-brand">Pellix</span>
        <AccountDropdownMenu />
      </header>
      {children}
    </div>
  );
}
