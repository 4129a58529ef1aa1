import { ArcadeCallbackPage } from "../app/ArcadeCallbackPage";
import { renderApp } from "../app/RootLayout";

renderApp(<ArcadeCallbackPage />, "/auth/arcade");
