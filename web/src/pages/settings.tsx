import { ApplicationLayout } from "../app/ApplicationLayout";
import { renderApp } from "../app/RootLayout";
import { SettingsPage } from "../settings/SettingsPage";

renderApp(
  <ApplicationLayout>
    <SettingsPage />
  </ApplicationLayout>,
);
