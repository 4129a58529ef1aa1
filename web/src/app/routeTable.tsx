// The pages a window can move to without loading a new document: each route of the export with
// the page it shows, loaded on first use, and the frame it is shown in. A path without a page of
// its own shows the home page, as the program's asset serving does for such a path.
//
// Routes belong to their window: each small window (overlay, notification, Ask panel) shows only
// its own page, whatever its address says, and the main window shows the home page for a small
// window's route. The general pages share one frame (`ApplicationLayout`) that stays mounted
// while the window moves between them: only the page inside changes.
import { lazy, Suspense, useState, type ComponentType, type ReactNode } from "react";
import { Spinner } from "../auth/Spinner";
import { useT } from "../i18n/LocaleProvider";
import { pagePath, useRoutePath } from "../lib/navigation";
import { kWindowRoutes, pageWindowLabel } from "../lib/windows";
import { ApplicationLayout } from "./ApplicationLayout";

type PageLoader = () => Promise<{ default: ComponentType }>;

interface RouteEntry {
  // "app": a general page inside the application frame (top bar, recording controls, account
  // menu); "bare": a page that draws its whole window.
  frame: "app" | "bare";
  load: PageLoader;
}

const page = (load: () => Promise<ComponentType>): PageLoader => async () => ({ default: await load() });

const kRoutes: Record<string, RouteEntry> = {
  "/": { frame: "app", load: page(() => import("./HomePage").then((m) => m.HomePage)) },
  "/settings": {
    frame: "app",
    load: page(() =>
      Promise.all([import("../settings/SettingsPage"), import("../integrations/IntegrationsSettings")]).then(([m, i]) => () => (
        <m.SettingsPage>
          <i.IntegrationsSettings />
        </m.SettingsPage>
      )),
    ),
  },
  "/meetings": { frame: "app", load: page(() => import("../meetings/MeetingsPage").then((m) => m.MeetingsPage)) },
  "/meetings/detail": { frame: "app", load: page(() => import("../meetings/MeetingPage").then((m) => m.MeetingPage)) },
  "/ask-pellix": { frame: "app", load: page(() => import("../ask/AskPellixPage").then((m) => m.AskPellixPage)) },
  "/auth/arcade": { frame: "app", load: page(() => import("./ArcadeCallbackPage").then((m) => m.ArcadeCallbackPage)) },
  "/overlay": {
    frame: "bare",
    load: page(() =>
      import("../overlay/OverlayPage").then((m) => () => (
        <m.OverlayLayout>
          <m.OverlayPage />
        </m.OverlayLayout>
      )),
    ),
  },
  "/notification": {
    frame: "bare",
    load: page(() =>
      import("../notification/NotificationPage").then((m) => () => (
        <m.NotificationLayout>
          <m.NotificationPage />
        </m.NotificationLayout>
      )),
    ),
  },
  "/ask-pellix-panel": {
    frame: "bare",
    load: page(() =>
      import("../ask/AskPellixPanelPage").then((m) => () => (
        <m.AskPellixPanelLayout>
          <m.AskPellixPanelPage />
        </m.AskPellixPanelLayout>
      )),
    ),
  },
  "/login": { frame: "bare", load: page(() => import("../auth/LoginPage").then((m) => () => <m.LoginPage />)) },
  "/auth/desktop": { frame: "bare", load: page(() => import("../auth/DesktopAuthPage").then((m) => () => <m.DesktopAuthPage />)) },
  "/404": { frame: "bare", load: page(() => import("./NotFoundPage").then((m) => m.NotFoundPage)) },
};

const kSmallWindowRoutes = new Set(Object.values(kWindowRoutes));

const pages = new Map<string, ComponentType>();

export function hasOwnPage(path: string): boolean {
  return pagePath(path) in kRoutes;
}

// The route whose page a window shows for `path`. `label`: the window's label, null outside the
// program (a browser shows every route as it is).
export function routeFor(path: string, label: string | null): string {
  const own = label !== null ? kWindowRoutes[label] : undefined;
  if (own) return own;
  const route = hasOwnPage(path) ? pagePath(path) : "/";
  if (label !== null && kSmallWindowRoutes.has(route)) return "/";
  return route;
}

function pageFor(route: string): ComponentType {
  let found = pages.get(route);
  if (!found) {
    found = lazy(kRoutes[route].load);
    pages.set(route, found);
  }
  return found;
}

function PageLoading() {
  const t = useT();
  return <Spinner label={t("common.loading")} />;
}

// Shows the page of the window's current route: `children` while that is the route the document
// was loaded with (`documentRoute`, by default the page of `documentPath`), else the route's page
// loaded on first use; general pages inside the one application frame.
export function RouteView({ documentPath, documentRoute, children }: { documentPath: string; documentRoute?: string; children: ReactNode }) {
  const path = useRoutePath();
  const [label] = useState(pageWindowLabel);
  const route = routeFor(path, label);
  const own = documentRoute ?? (hasOwnPage(documentPath) ? pagePath(documentPath) : "/");
  let content: ReactNode;
  if (route === own) content = children;
  else {
    const Page = pageFor(route);
    content = (
      <Suspense fallback={<PageLoading />}>
        <Page />
      </Suspense>
    );
  }
  return kRoutes[route].frame === "app" ? <ApplicationLayout route={route}>{content}</ApplicationLayout> : <>{content}</>;
}
