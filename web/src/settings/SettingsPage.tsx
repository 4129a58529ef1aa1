// The settings page of the main window: the "Preferences" tab with language, theme and, inside
// the desktop app, the desktop settings and, below them, the sections of the layers above
// (the account's integrations).
import type { ReactNode } from "react";
import { isDesktopShell } from "../platform/bridge";
import { useT } from "../i18n/LocaleProvider";
import { DesktopSettings } from "./DesktopSettings";
import { LanguageAppearanceSettings } from "./LanguageAppearanceSettings";

export function SettingsPage({ children }: { children?: ReactNode }) {
  const t = useT();
  return (
    <main data-route="/settings" className="mx-auto flex w-full max-w-3xl flex-col gap-6 p-6">
      <h1 className="text-2xl text-ink">{t("settings.title")}</h1>
      <div role="tablist" aria-label={t("settings.title")} className="flex gap-1 border-b border-line">
        <a role="tab" aria-selected="true" href="/settings?tab=app" className="-mb-px border-b-2 border-brand px-3 py-2 text-sm font-medium text-ink">
          {t("settings.tab.app")}
        </a>
      </div>
      <LanguageAppearanceSettings />
      {isDesktopShell() ? <DesktopSettings /> : null}
      {isDesktopShell() ? children : null}
    </main>
  );
}
