// The root layout every page of every window renders in, outermost first: the root error
// boundary, the error trigger, then `AppProvider` around the route's page, which follows the
// window's client-side navigation.
import { useState, type ReactNode } from "react";
import { AppProvider } from "./AppProvider";
import { initCrashReporting } from "../lib/crashReporting";
import { RootErrorBoundary, TestErrorTrigger } from "../lib/errorScreens";
import { mountPage } from "../mount";
import { RouteView } from "./routeTable";

// `children`: the page of the document's own route (`documentRoute`; by default the page of
// `documentPath`, the path the document was loaded with, itself by default the path at the first
// render), without the application frame, which the route view adds.
export function RootLayout({
  children,
  path,
  documentPath: given,
  documentRoute,
}: {
  children: ReactNode;
  path?: string;
  documentPath?: string;
  documentRoute?: string;
}) {
  const [documentPath] = useState(() => given ?? window.location.pathname);
  return (
    <RootErrorBoundary>
      <TestErrorTrigger />
      <AppProvider path={path}>
        <RouteView documentPath={documentPath} documentRoute={documentRoute}>
          {children}
        </RouteView>
      </AppProvider>
    </RootErrorBoundary>
  );
}

// Starts a page: the crash-report client first, then the layout with the page of `route`, the
// route the entry serves.
export function renderApp(page: ReactNode, route: string) {
  // Taken now, while the page's script runs: the first render comes later, and the address may
  // have moved by then.
  const documentPath = window.location.pathname;
  initCrashReporting();
  return mountPage(
    <RootLayout documentPath={documentPath} documentRoute={route}>
      {page}
    </RootLayout>,
  );
}
