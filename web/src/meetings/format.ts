// How the meeting pages show a meeting's facts: its title, date, length, source and status.
import type { Translate } from "../i18n/LocaleProvider";
import type { MessageKey } from "../i18n/messages/en";
import type { Meeting, MeetingHere } from "./meetingsApi";

export function meetingTitle(meeting: Pick<Meeting, "title">, t: Translate): string {
  return meeting.title.trim() || t("meetings.untitled");
}

// The date and time the meeting was made, in the page's language; empty when unreadable.
export function meetingDate(meeting: Pick<Meeting, "created_at">, locale: string): string {
  const time = Date.parse(meeting.created_at);
  if (Number.isNaN(time)) return "";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(time);
}

// "0:42", "12:05", "1:02:03"; null when the length is not known.
export function meetingLength(seconds: number | null | undefined): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0) return null;
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

export function sourceKey(source: string): MessageKey {
  if (source === "desktop_recording") return "meetings.source.desktop";
  if (source === "upload") return "meetings.source.upload";
  return "meetings.source.other";
}

// `here`: what this computer holds of the meeting (see useMeetingHere).
export function statusKey(status: string, here: MeetingHere): MessageKey {
  if (here === "recording") return "meetings.recordingHere";
  if (here === "undelivered") return "meetings.notDelivered";
  if (status === "pending") return "meetings.status.pending";
  if (status === "completed") return "meetings.status.completed";
  if (status === "failed") return "meetings.status.failed";
  return "meetings.status.processing";
}
