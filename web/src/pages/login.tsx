import { renderApp } from "../app/RootLayout";
import { LoginPage } from "../auth/LoginPage";

renderApp(<LoginPage />, "/login");
