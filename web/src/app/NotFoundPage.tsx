// The page of an address the export does not know.
import { useT } from "../i18n/LocaleProvider";

export function NotFoundPage() {
  const t = useT();
  return (
    <main data-route="/404">
      <h1>{t("notFound.title")}</h1>
    </main>
  );
}
