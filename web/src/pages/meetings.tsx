import { MeetingsPage } from "../meetings/MeetingsPage";
import { renderApp } from "../app/RootLayout";

renderApp(<MeetingsPage />, "/meetings");
