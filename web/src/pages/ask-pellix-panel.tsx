import { mountPage } from "../mount";
import { RoutePage } from "../RoutePage";

mountPage(<RoutePage route="/ask-pellix-panel" />);
