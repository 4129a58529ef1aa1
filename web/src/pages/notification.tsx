import { renderApp } from "../app/RootLayout";
import { NotificationLayout, NotificationPage } from "../notification/NotificationPage";

renderApp(
  <NotificationLayout>
    <NotificationPage />
  </NotificationLayout>, "/notification");
