// The colour theme of a window's page: "system", "light" or "dark", kept under the local-storage
// key "theme" that the page shell reads before the first paint, applied as the root element's
// "light"/"dark" class. "system" follows the desktop's preference.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktopShell } from "../platform/bridge";
import { call, subscribe } from "../platform/commands";

export type Theme = "system" | "light" | "dark";
export const kThemeStorageKey = "theme";

function isTheme(value: unknown): value is Theme {
  return value === "system" || value === "light" || value === "dark";
}

function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(kThemeStorageKey);
    return isTheme(value) ? value : "system";
  } catch {
    return "system";
  }
}

function prefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

function applyToRoot(resolved: "light" | "dark") {
  const root = document.documentElement;
  root.classList.remove("light", "dark");
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
}

interface ThemeApi {
  theme: Theme;
  resolvedTheme: "light" | "dark";
  setTheme(theme: Theme): void;
  // The theme was taken over from another window of the program (its own settings already
  // hold it).
  fromOtherWindow: boolean;
}

const ThemeContext = createContext<ThemeApi>({ theme: "system", resolvedTheme: "light", setTheme: () => undefined, fromOtherWindow: false });

export function ThemeProvider({ children }: { children: ReactNode }) {
  const [{ theme, fromOtherWindow }, setThemeState] = useState<{ theme: Theme; fromOtherWindow: boolean }>(() => ({ theme: storedTheme(), fromOtherWindow: false }));
  const [systemDark, setSystemDark] = useState(prefersDark);

  // Every window of the program shares the page storage: a theme chosen in one window reaches
  // the others through the storage event on the "theme" key, at once and without a reload.
  useEffect(() => {
    const onStorage = (event: StorageEvent) => {
      if (event.key !== kThemeStorageKey && event.key !== null) return;
      const next = event.key === null ? "system" : isTheme(event.newValue) ? event.newValue : "system";
      setThemeState((current) => (current.theme === next ? current : { theme: next, fromOtherWindow: true }));
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  const themeRef = useRef(theme);
  themeRef.current = theme;
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia("(prefers-color-scheme: dark)");
    const follow = (dark: boolean) => {
      // The root takes the new scheme at once, so that no frame shows the old one before the
      // render below.
      if (themeRef.current === "system") applyToRoot(dark ? "dark" : "light");
      setSystemDark(dark);
    };
    // The engine reports the change while it updates the rendering (a hidden window: when it
    // is shown again), just before it paints.
    const onChange = () => follow(query.matches);
    query.addEventListener?.("change", onChange);
    // The desktop program also says when the scheme changed, as a window may go long without a
    // rendering update; a query made now has the new value where the old one may not yet. Read
    // once more when the registration has settled, for a change before it.
    const reread = () => follow(prefersDark());
    const stop = isDesktopShell() ? subscribe("color-scheme-changed", reread, "[theme]", reread) : undefined;
    return () => {
      query.removeEventListener?.("change", onChange);
      stop?.();
    };
  }, []);

  const resolvedTheme = theme === "system" ? (systemDark ? "dark" : "light") : theme;
  useEffect(() => applyToRoot(resolvedTheme), [resolvedTheme]);

  const setTheme = useCallback((next: Theme) => {
    if (!isTheme(next)) return;
    setThemeState({ theme: next, fromOtherWindow: false });
    try {
      localStorage.setItem(kThemeStorageKey, next);
    } catch {
      // the page still shows the theme; the next load starts from "system"
    }
  }, []);

  const api = useMemo(() => ({ theme, resolvedTheme, setTheme, fromOtherWindow }), [theme, resolvedTheme, setTheme, fromOtherWindow]);
  return <ThemeContext.Provider value={api}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeApi {
  return useContext(ThemeContext);
}

// Inside the shell the native settings keep the theme: read once per mount, written back on
// every later change, but only once the read has succeeded.
export function useThemeSync(): ThemeApi {
  const api = useTheme();
  const loaded = useRef(false);
  const written = useRef<Theme | null>(null);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let alive = true;
    call("get_color_theme").then(
      (answer) => {
        if (!alive) return;
        if (isTheme(answer)) {
          written.current = answer;
          api.setTheme(answer);
          loaded.current = true;
        }
      },
      (error) => console.error("Failed to read the colour theme from the desktop app:", error),
    );
    return () => {
      alive = false;
    };
    // once per mount
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!isDesktopShell() || !loaded.current || written.current === api.theme) return;
    if (api.fromOtherWindow) {
      // The window that chose it has written it to the program's settings.
      written.current = api.theme;
      return;
    }
    written.current = api.theme;
    call("set_color_theme", { theme: api.theme }).catch((error) =>
      console.error("Failed to save the colour theme in the desktop app:", error),
    );
  }, [api.theme, api.fromOtherWindow]);

  return api;
}

export function ThemeSync() {
  useThemeSync();
  return null;
}
