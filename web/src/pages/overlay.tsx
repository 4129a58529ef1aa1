import { renderApp } from "../app/RootLayout";
import { OverlayLayout, OverlayPage } from "../overlay/OverlayPage";

renderApp(
  <OverlayLayout>
    <OverlayPage />
  </OverlayLayout>, "/overlay");
