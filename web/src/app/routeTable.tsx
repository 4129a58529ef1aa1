// The pages a window can move to without loading a new document: each route of the export with
// the page it shows, loaded on first use. A path without a page of its own shows the home page,
// as the program's asset serving does for such a path.
import { lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { Spinner } from "../auth/Spinner";
import { useRoutePath } from "./navigation";

type PageLoader = () => Promise<{ default: ComponentType }>;

const withLayout = (route: string): PageLoader => async () => {
  const [{ ApplicationLayout }, { RoutePage }] = await Promise.all([import("./ApplicationLayout"), import("../RoutePage")]);
  return {
    default: () => (
      <ApplicationLayout>
        <RoutePage route={route} />
      </ApplicationLayout>
    ),
  };
};

const bare = (route: string): PageLoader => async () => {
  const { RoutePage } = await import("../RoutePage");
  return { default: () => <RoutePage route={route} /> };
};

const kLoaders: Record<string, PageLoader> = {
  "/": withLayout("/"),
  "/settings": withLayout("/settings"),
  "/ask-pellix": withLayout("/ask-pellix"),
  "/overlay": bare("/overlay"),
  "/notification": bare("/notification"),
  "/ask-pellix-panel": bare("/ask-pellix-panel"),
  "/login": () => import("../auth/LoginPage").then((m) => ({ default: () => <m.LoginPage /> })),
  "/auth/desktop": () => import("../auth/DesktopAuthPage").then((m) => ({ default: () => <m.DesktopAuthPage /> })),
};

const pages = new Map<string, ComponentType>();

function normalise(path: string): string {
  return path.length > 1 && path.endsWith("/") ? path.slice(0, -1) : path;
}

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

// Shows the page the document was loaded with (`children`, for `documentPath`) until the window
// moves to another path, then the page of that path.
export function RouteView({ documentPath, children }: { documentPath: string; children: ReactNode }) {
  const path = useRoutePath();
  if (normalise(path) === normalise(documentPath)) return <>{children}</>;
  const Page = pageFor(path);
  return (
    <Suspense fallback={<Spinner label="Loading..." />}>
      <Page />
    </Suspense>
  );
}
