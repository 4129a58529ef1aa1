// The referenced application of a chat view: the focused application (refreshed every 2 s while
// the view auto-detects), the one the user selected, the running applications for the picker and
// the accessibility permission that reading another application's context needs.
import { useCallback, useRef, useState } from "react";
import { useVisibleInterval } from "../lib/pageVisibility";
import { call, type AppInfo } from "../platform/commands";

export const kFocusRefreshMs = 2000;

export interface AppContext {
  focusedApp: AppInfo | null;
  selectedApp: AppInfo | null;
  runningApps: AppInfo[];
  permission: boolean | null;
  pickApp(app: AppInfo): void;
  clearApp(): void;
  loadRunningApps(): Promise<void>;
  refresh(): Promise<void>;
}

export function useAppContext({ enabled, autoDetect, autoSelect }: { enabled: boolean; autoDetect: boolean; autoSelect: boolean }): AppContext {
  const [focusedApp, setFocusedApp] = useState<AppInfo | null>(null);
  const [selectedApp, setSelectedApp] = useState<AppInfo | null>(null);
  const [runningApps, setRunningApps] = useState<AppInfo[]>([]);
  const [permission, setPermission] = useState<boolean | null>(null);
  const marks = useRef({ permission: null as boolean | null, picked: false, cleared: false, autoSelect });
  marks.current.autoSelect = autoSelect;

  const refresh = useCallback(async () => {
    try {
      if (marks.current.permission !== true) {
        const granted = (await call("check_accessibility_permission")) === true;
        marks.current.permission = granted;
        setPermission(granted);
        if (!granted) return;
      }
      const app = await call("get_focused_app");
      if (!app) return;
      setFocusedApp(app);
      if (marks.current.autoSelect && !marks.current.picked && !marks.current.cleared) setSelectedApp(app);
    } catch {
      // The next refresh asks again.
    }
  }, []);

  // At once and every 2 s while the view's window shows; a hidden window asks again when shown.
  useVisibleInterval(() => void refresh(), kFocusRefreshMs, enabled && autoDetect);

  const pickApp = useCallback((app: AppInfo) => {
    marks.current.picked = true;
    marks.current.cleared = false;
    setSelectedApp(app);
  }, []);

  const clearApp = useCallback(() => {
    marks.current.picked = false;
    marks.current.cleared = true;
    setSelectedApp(null);
    setFocusedApp(null);
  }, []);

  const loadRunningApps = useCallback(async () => {
    let apps: AppInfo[] = [];
    try {
      apps = await call("get_running_apps");
    } catch {
      apps = [];
    }
    setRunningApps(apps);
    const icons = await Promise.all(apps.map((app) => call("get_app_icon", { pid: app.pid }).catch(() => null)));
    setRunningApps(apps.map((app, i) => (icons[i] ? { ...app, icon: icons[i] } : app)));
  }, []);

  return { focusedApp, selectedApp, runningApps, permission, pickApp, clearApp, loadRunningApps, refresh };
}
