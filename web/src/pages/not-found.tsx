import { mountPage } from "../mount";

mountPage(
  <main data-route="/404">
    <h1>Page not found</h1>
  </main>,
);
