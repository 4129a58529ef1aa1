// The five locales of the pages and how a code becomes one of them.
import { isDesktopShell } from "../platform/bridge";
import { call, emitEvent } from "../platform/commands";
import en, { type Catalogue } from "./messages/en";

export const kLocales = ["en", "da", "sv", "sk", "es"] as const;
export type Locale = (typeof kLocales)[number];

export const kLocaleNames: Record<Locale, { name: string; flag: string }> = {
  en: { name: "English", flag: "🇬🇧" },
  da: { name: "Dansk", flag: "🇩🇰" },
  sv: { name: "Svenska", flag: "🇸🇪" },
  sk: { name: "Slovenský", flag: "🇸🇰" },
  es: { name: "Español", flag: "🇪🇸" },
};

// Lower case, the part before the first "-", one of the five or else "en".
export function normalizeLocale(code: unknown): Locale {
  const base = String(code ?? "").toLowerCase().split("-")[0];
  return (kLocales as readonly string[]).includes(base) ? (base as Locale) : "en";
}

export const kLocaleStorageKey = "locale";

export async function getInitialLocale(): Promise<Locale> {
  if (isDesktopShell()) {
    try {
      return normalizeLocale(await call("get_effective_locale"));
    } catch (error) {
      console.warn("Failed to read the effective locale from the desktop app:", error);
      return "en";
    }
  }
  return browserLocale();
}

// Outside the shell: the stored choice, else the browser's language.
export function browserLocale(): Locale {
  try {
    const stored = localStorage.getItem(kLocaleStorageKey);
    if (stored) return normalizeLocale(stored);
  } catch (error) {
    console.error("Failed to read locale from localStorage:", error);
  }
  return normalizeLocale(navigator.language);
}

// One separate chunk per catalogue; English is part of every page as the fallback.
const loaders: Record<Locale, () => Promise<{ default: Partial<Catalogue> }>> = {
  en: async () => ({ default: en }),
  da: () => import("./messages/da"),
  sv: () => import("./messages/sv"),
  sk: () => import("./messages/sk"),
  es: () => import("./messages/es"),
};

export function loadCatalogue(locale: Locale): Promise<Partial<Catalogue>> {
  return loaders[locale]().then((m) => m.default);
}

export const kLocaleChangeEvent = "locale-change";

// Makes `code` the language of every window; raises when the desktop app refuses.
export async function setLocale(code: string): Promise<Locale> {
  const locale = normalizeLocale(code);
  if (isDesktopShell()) {
    try {
      await call("set_user_locale", { locale });
      await emitEvent("locale-changed", locale);
    } catch (error) {
      console.error("Failed to save the language in the desktop app:", error);
      throw error;
    }
  } else {
    try {
      localStorage.setItem(kLocaleStorageKey, locale);
    } catch (error) {
      console.error("Failed to save locale preference to localStorage:", error);
    }
  }
  window.dispatchEvent(new CustomEvent(kLocaleChangeEvent, { detail: locale }));
  return locale;
}
