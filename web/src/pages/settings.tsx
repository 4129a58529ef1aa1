import { SettingsPage } from "../settings/SettingsPage";
import { renderApp } from "../app/RootLayout";

renderApp(<SettingsPage />, "/settings");
