import { SettingsPage } from "../settings/SettingsPage";
import { IntegrationsSettings } from "../integrations/IntegrationsSettings";
import { renderApp } from "../app/RootLayout";

renderApp(
  <SettingsPage>
    <IntegrationsSettings />
  </SettingsPage>,
  "/settings",
);
