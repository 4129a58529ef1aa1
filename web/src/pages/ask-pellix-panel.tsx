import { renderApp } from "../app/RootLayout";
import { AskPellixPanelLayout, AskPellixPanelPage } from "../ask/AskPellixPanelPage";

renderApp(
  <AskPellixPanelLayout>
    <AskPellixPanelPage />
  </AskPellixPanelLayout>, "/ask-pellix-panel");
