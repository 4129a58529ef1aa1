import { renderApp } from "../app/RootLayout";

renderApp(
  <main data-route="/404">
    <h1>Page not found</h1>
  </main>,
);
