// The root layout every page of every window renders in, outermost first: the root error
// boundary, the error trigger, then `AppProvider` around the route's page, which follows the
// window's client-side navigation.
import { useState, type ReactNode } from "react";
import { AppProvider } from "./AppProvider";
import { initCrashReporting } from "../lib/crashReporting";
import { RootErrorBoundary, TestErrorTrigger } from "./errorScreens";
import { mountPage } from "../mount";
import { RouteView } from "./routeTable";

export function RootLayout({ children, path }: { children: ReactNode; path?: string }) {
  // The path the document was loaded with: the layout mounts with the page.
  const [documentPath] = useState(() => window.location.pathname);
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
  initCrashReporting();
  return mountPage(<RootLayout>{page}</RootLayout>);
}
