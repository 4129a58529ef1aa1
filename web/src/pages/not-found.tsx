import { NotFoundPage } from "../app/NotFoundPage";
import { renderApp } from "../app/RootLayout";

renderApp(<NotFoundPage />, "/404");
