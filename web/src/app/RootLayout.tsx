// The root layout every page of every window renders in, outermost first: the root error
// boundary, the error trigger, then `AppProvider` around the route's page, which follows the
// window's client-side navigation.
import { useState, type ReactNode } from "react";
import { AppProvider } from "./AppProvider";
import { initCrashReporting } from "../lib/crashReporting";
import { RootErrorBoundary, TestErrorTrigger } from "../lib/errorScreens";
import { mountPage } from "../mount";
import { RouteView } from "./routeTable";

// `documentPath`: the path the document was loaded with (by default the path at the first
// render).
export function RootLayout({
  children,
  path,
  documentPath: given,
}: {
  children: ReactNode;
  path?: string;
  documentPath?: string;
}) {
  const [documentPath] = useState(() => given ?? window.location.pathname);
  return (
    <RootErrorBoundary>
      <TestErrorTrigger />
      <AppProvider path={path}>
        <RouteView documentPath={documentPath}>{children}</RouteView>
      </AppProvider>
    </RootErrorBoundary>
  );
}

// Starts a page: the crash-report client first, then the layout with the page.
export function renderApp(page: ReactNode) {
  // Taken now, while the page's script runs: the first render comes later, and the address may
  // have moved by then.
  const documentPath = window.location.pathname;
  initCrashReporting();
  return mountPage(<RootLayout documentPath={documentPath}>{page}</RootLayout>);
}
