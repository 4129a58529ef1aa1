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
