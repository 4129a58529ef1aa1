import { renderApp } from "../app/RootLayout";
import { RoutePage } from "../RoutePage";

renderApp(<RoutePage route="/notification" />);
