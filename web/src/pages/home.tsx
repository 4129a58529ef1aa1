import { ApplicationLayout } from "../app/ApplicationLayout";
import { renderApp } from "../app/RootLayout";
import { RoutePage } from "../RoutePage";

renderApp(
  <ApplicationLayout>
    <RoutePage route="/" />
  </ApplicationLayout>,
);
