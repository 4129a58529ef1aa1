// What the program shows in place of a page that belongs in the user's browser (the approval of
// a desktop sign-in, the web sign-in) when a link brings it into the program: a plain refusal,
// with nothing to approve, and the way back to the program's own pages.
import { Globe } from "lucide-react";
import { useT } from "../i18n/LocaleProvider";
import { navigateClientSide } from "../lib/navigation";
import { Button } from "../ui/Button";

export function BrowserOnlyPage() {
  const t = useT();
  return (
    <main data-route="browser-only" className="pellix-centered" data-testid="browser-only">
      <div className="pellix-panel flex flex-col items-center gap-3 text-center">
        <div className="flex size-12 items-center justify-center rounded-full bg-brand/15" aria-hidden="true">
          <Globe className="size-6 text-brand" />
        </div>
        <h1 className="pellix-title">{t("browserOnly.title")}</h1>
        <p className="pellix-text">{t("browserOnly.message")}</p>
        <p className="pellix-text">{t("browserOnly.nothingDone")}</p>
        <Button variant="outline" className="mt-2 w-full" onClick={() => navigateClientSide("/")}>
          {t("browserOnly.home")}
        </Button>
      </div>
    </main>
  );
}
