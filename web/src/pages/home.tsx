import { ApplicationLayout } from "../app/ApplicationLayout";
import { HomePage } from "../app/HomePage";
import { renderApp } from "../app/RootLayout";

renderApp(
  <ApplicationLayout>
    <HomePage />
  </ApplicationLayout>,
);
