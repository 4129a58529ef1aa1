import { renderApp } from "../app/RootLayout";
import { DesktopAuthPage } from "../auth/DesktopAuthPage";

renderApp(<DesktopAuthPage />, "/auth/desktop");
