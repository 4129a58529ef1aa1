// The pages a window can move to without loading a new document: each route of the export with
// the page it shows, loaded on first use. A path without a page of its own shows the home page,
// as the program's asset serving does for such a path.
import { lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { Spinner } from "../auth/Spinner";
import { useT } from "../i18n/LocaleProvider";
import { pagePath, useRoutePath } from "../lib/navigation";

type PageLoader = () => Promise<{ default: ComponentType }>;

// A general page inside the application frame (top bar, recording controls, account menu).
const withLayout =
  (load: () => Promise<ComponentType>): PageLoader =>
  async () => {
    const [{ ApplicationLayout }, Page] = await Promise.all([import("./ApplicationLayout"), load()]);
    return {
      default: () => (
        <ApplicationLayout>
          <Page />
        </ApplicationLayout>
      ),
    };
  };

const kLoaders: Record<string, PageLoader> = {
  "/": withLayout(() => import("./HomePage").then((m) => m.HomePage)),
  "/settings": withLayout(() => import("../settings/SettingsPage").then((m) => m.SettingsPage)),
  "/ask-pellix": withLayout(() => import("../ask/AskPellixPage").then((m) => m.AskPellixPage)),
  "/overlay": () =>
    import("../overlay/OverlayPage").then((m) => ({
      default: () => (
        <m.OverlayLayout>
          <m.OverlayPage />
        </m.OverlayLayout>
      ),
    })),
  "/notification": () =>
    import("../notification/NotificationPage").then((m) => ({
      default: () => (
        <m.NotificationLayout>
          <m.NotificationPage />
        </m.NotificationLayout>
      ),
    })),
  "/ask-pellix-panel": () =>
    import("../ask/AskPellixPanelPage").then((m) => ({
      default: () => (
        <m.AskPellixPanelLayout>
          <m.AskPellixPanelPage />
        </m.AskPellixPanelLayout>
      ),
    })),
  "/login": () => import("../auth/LoginPage").then((m) => ({ default: () => <m.LoginPage /> })),
  "/auth/desktop": () => import("../auth/DesktopAuthPage").then((m) => ({ default: () => <m.DesktopAuthPage /> })),
  "/404": () => import("./NotFoundPage").then((m) => ({ default: m.NotFoundPage })),
};

const pages = new Map<string, ComponentType>();

const normalise = pagePath;

export function hasOwnPage(path: string): boolean {
  return normalise(path) in kLoaders;
}

function pageFor(path: string): ComponentType {
  const key = hasOwnPage(path) ? normalise(path) : "/";
  let page = pages.get(key);
  if (!page) {
    page = lazy(kLoaders[key]);
    pages.set(key, page);
  }
  return page;
}

function PageLoading() {
  const t = useT();
  return <Spinner label={t("common.loading")} />;
}

// Shows the page the document was loaded with (`children`, for `documentPath`) until the window
// moves to another path, then the page of that path.
export function RouteView({ documentPath, children }: { documentPath: string; children: ReactNode }) {
  const path = useRoutePath();
  if (normalise(path) === normalise(documentPath)) return <>{children}</>;
  const Page = pageFor(path);
  return (
    <Suspense fallback={<PageLoading />}>
      <Page />
    </Suspense>
  );
}
