// Which window shows this page.
import { currentWindowLabel, isDesktopShell } from "../platform/bridge";

// True outside the shell; inside it true for the window labelled "main" and also when the label
// cannot be read.
export function isMainWindow(): boolean {
  if (!isDesktopShell()) return true;
  try {
    return currentWindowLabel() === "main";
  } catch {
    return true;
  }
}

// The label of the program's window that shows this page: null outside the shell, "main" when
// the label cannot be read.
export function pageWindowLabel(): string | null {
  if (!isDesktopShell()) return null;
  try {
    return currentWindowLabel() || "main";
  } catch {
    return "main";
  }
}

// The small windows, by label, with the one route each shows.
export const kWindowRoutes: Readonly<Record<string, string>> = {
  overlay: "/overlay",
  notification: "/notification",
  "ask-pellix-panel": "/ask-pellix-panel",
};

// Whether `path` is a small window's route shown in a window it does not belong to (the main
// window shows Home for it).
export function isForeignWindowRoute(path: string, label: string | null): boolean {
  if (label === null) return false;
  const route = Object.values(kWindowRoutes).find((r) => path === r || path.startsWith(`${r}/`) || path.startsWith(`${r}?`));
  return route !== undefined && kWindowRoutes[label] !== route;
}
