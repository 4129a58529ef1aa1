// `LocaleProvider`: the language of one window's page. Starts from the effective locale, loads
// that catalogue (English when it fails), and follows language changes made in this window or
// in any other.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { isDesktopShell } from "../platform/bridge";
import { subscribe } from "../platform/commands";
import { Spinner } from "../ui/Spinner";
import { browserLocale, getInitialLocale, kLocaleChangeEvent, loadCatalogue, normalizeLocale, setLocale, type Locale } from "./locale";
import en, { type Catalogue, type MessageKey } from "./messages/en";

export type Translate = (key: MessageKey, vars?: Record<string, string | number>) => string;

interface LocaleApi {
  locale: Locale;
  timeZone: string;
  t: Translate;
  setLocale(code: string): Promise<void>;
}

function translator(messages: Partial<Catalogue>): Translate {
  return (key, vars) => {
    const text = messages[key] ?? en[key] ?? key;
    return vars ? text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in vars ? String(vars[name]) : whole)) : text;
  };
}

export const englishT = translator(en);

// The texts of the language this page shows now, for what renders outside the provider (the
// root error screen): English until a catalogue has loaded.
let pageT: Translate = englishT;
let pageCatalogueLoaded = false;
export function currentT(): Translate {
  return pageT;
}

export function resetPageCatalogueForTests(): void {
  pageT = englishT;
  pageCatalogueLoaded = false;
}

// The texts of the page's language for a screen that shows before (or without) the provider:
// the loaded catalogue, or else the effective locale's catalogue loaded now.
export async function loadCurrentT(): Promise<Translate> {
  if (pageCatalogueLoaded) return pageT;
  try {
    return translator(await loadCatalogue(await getInitialLocale()));
  } catch {
    return englishT;
  }
}

const LocaleContext = createContext<LocaleApi>({
  locale: "en",
  timeZone: "UTC",
  t: englishT,
  setLocale: async (code) => void (await setLocale(code)),
});

export function useT(): Translate {
  return useContext(LocaleContext).t;
}

export function useLocaleSetting(): { locale: Locale; setLocale(code: string): Promise<void> } {
  const { locale, setLocale: set } = useContext(LocaleContext);
  return { locale, setLocale: set };
}

async function catalogueOf(locale: Locale): Promise<Partial<Catalogue>> {
  try {
    return await loadCatalogue(locale);
  } catch (error) {
    console.error(`Failed to load messages for ${locale}:`, error);
    try {
      return await loadCatalogue("en");
    } catch (fallbackError) {
      console.error("Failed to load fallback messages:", fallbackError);
      return en;
    }
  }
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  // English outside the shell needs no wait: its catalogue is part of every page.
  const [loading, setLoading] = useState(() => isDesktopShell() || browserLocale() !== "en");
  const [state, setState] = useState<{ locale: Locale; messages: Partial<Catalogue> }>({ locale: "en", messages: en });
  const [timeZone, setTimeZone] = useState("UTC");
  const latest = useRef(0);

  const adopt = useCallback(async (code: unknown) => {
    const locale = normalizeLocale(code);
    const ticket = ++latest.current;
    const messages = await catalogueOf(locale);
    if (ticket !== latest.current) return;
    setState({ locale, messages });
    document.documentElement.lang = locale;
  }, []);

  useEffect(() => {
    let alive = true;
    setTimeZone(Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC");
    void getInitialLocale()
      .then((locale) => (alive ? adopt(locale) : undefined))
      .finally(() => alive && setLoading(false));
    const onPageEvent = (event: Event) => void adopt((event as CustomEvent).detail);
    window.addEventListener(kLocaleChangeEvent, onPageEvent);
    const removeNative = isDesktopShell() ? subscribe("locale-changed", (code) => void adopt(code), "[LocaleProvider]") : () => undefined;
    return () => {
      alive = false;
      window.removeEventListener(kLocaleChangeEvent, onPageEvent);
      removeNative();
    };
  }, [adopt]);

  if (loading) {
    return (
      <div className="flex min-h-screen items-center justify-center bg-page">
        <Spinner size="lg" label={englishT("common.loading")} />
      </div>
    );
  }
  return (
    <CatalogueProvider locale={state.locale} messages={state.messages} timeZone={timeZone}>
      {children}
    </CatalogueProvider>
  );
}

// The texts of one loaded catalogue for the pages below (missing keys fall back to English).
export function CatalogueProvider({
  locale,
  messages,
  timeZone = "UTC",
  children,
}: {
  locale: Locale;
  messages: Partial<Catalogue>;
  timeZone?: string;
  children: ReactNode;
}) {
  const api = useMemo<LocaleApi>(
    () => ({
      locale,
      timeZone,
      t: ((pageCatalogueLoaded = true), (pageT = translator(messages))),
      setLocale: async (code) => void (await setLocale(code)),
    }),
    [locale, messages, timeZone],
  );
  return <LocaleContext.Provider value={api}>{children}</LocaleContext.Provider>;
}
