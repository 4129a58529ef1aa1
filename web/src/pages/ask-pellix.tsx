import { ApplicationLayout } from "../app/ApplicationLayout";
import { renderApp } from "../app/RootLayout";
import { AskPellixPage } from "../ask/AskPellixPage";

renderApp(
  <ApplicationLayout>
    <AskPellixPage />
  </ApplicationLayout>,
);
