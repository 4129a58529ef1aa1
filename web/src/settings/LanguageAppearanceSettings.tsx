// Language and colour theme of the settings page.
import { useToast } from "../lib/toasts";
import { kLocaleNames, kLocales } from "../i18n/locale";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { useTheme, type Theme } from "../theme/ThemeProvider";
import { Card } from "../ui/Card";
import { Select } from "../ui/Select";

// Flags precede the names on this desktop; the colour-emoji font ships with the program's
// dependencies.
export const kShowLanguageFlags = true;

export function LanguageAppearanceSettings() {
  const t = useT();
  const toast = useToast();
  const { locale, setLocale } = useLocaleSetting();
  const { theme, setTheme } = useTheme();

  const changeLanguage = async (code: string) => {
    try {
      await setLocale(code);
    } catch (error) {
      console.error("Failed to change language:", error);
      toast.notify({ type: "error", title: t("settings.language.failedTitle"), message: t("settings.language.failedMessage") });
    }
  };

  return (
    <Card>
      <h2 className="text-lg text-ink">{t("settings.appearance.title")}</h2>
      <div className="mt-2 divide-y divide-line">
        <Select
          label={t("settings.language.label")}
          value={locale}
          onValueChange={(code) => void changeLanguage(code)}
          options={kLocales.map((code) => ({
            value: code,
            label: kShowLanguageFlags ? `${kLocaleNames[code].flag} ${kLocaleNames[code].name}` : kLocaleNames[code].name,
          }))}
        />
        <Select
          label={t("settings.theme.label")}
          value={theme}
          onValueChange={(value) => setTheme(value as Theme)}
          options={[
            { value: "system", label: t("settings.theme.system") },
            { value: "light", label: t("settings.theme.light") },
            { value: "dark", label: t("settings.theme.dark") },
          ]}
        />
      </div>
    </Card>
  );
}
