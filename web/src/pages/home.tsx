import { HomePage } from "../app/HomePage";
import { renderApp } from "../app/RootLayout";

renderApp(<HomePage />, "/");
