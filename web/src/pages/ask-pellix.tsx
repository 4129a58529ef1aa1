import { AskPellixPage } from "../ask/AskPellixPage";
import { renderApp } from "../app/RootLayout";

renderApp(<AskPellixPage />, "/ask-pellix");
