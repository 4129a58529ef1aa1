import { MeetingPage } from "../meetings/MeetingPage";
import { renderApp } from "../app/RootLayout";

renderApp(<MeetingPage />, "/meetings/detail");
