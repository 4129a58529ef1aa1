// What a notification card says and does, chosen from the payload of the notification events.
import type { MessageKey } from "../i18n/messages/en";
import type { Translate } from "../i18n/LocaleProvider";

export interface NotificationPayload {
  title?: string;
  appName?: string;
  isMeetingEnd?: boolean;
  isAutoPauseReminder?: boolean;
  isSilenceWarning?: boolean;
}

export type CardAction = "open" | "finalize" | "start";

export interface CardKind {
  kind: "silence-warning" | "auto-pause-reminder" | "meeting-ended" | "meeting-detected" | "start-refused";
  title: string;
  subtitle: string;
  button: string;
  busyLabel: string | null;
  action: CardAction;
}

// The first kind that applies, in this order: silence warning, auto-pause reminder, meeting
// ended, meeting detected. The detected card's title is a key of the "notification" texts;
// an unknown key shows as the translator's fallback for a missing key.
export function cardKindOf(payload: NotificationPayload, t: Translate): CardKind {
  if (payload.isSilenceWarning === true) {
    return {
      kind: "silence-warning",
      title: t("notification.card.silence.title"),
      subtitle: t("notification.card.silence.subtitle"),
      button: t("notification.card.open"),
      busyLabel: null,
      action: "open",
    };
  }
  if (payload.isAutoPauseReminder === true) {
    return {
      kind: "auto-pause-reminder",
      title: t("notification.card.autoPause.title"),
      subtitle: t("notification.card.autoPause.subtitle"),
      button: t("notification.card.finalize"),
      busyLabel: t("notification.card.finalizing"),
      action: "finalize",
    };
  }
  if (payload.isMeetingEnd === true) {
    return {
      kind: "meeting-ended",
      title: t("notification.card.meetingEnded.title"),
      subtitle: t("notification.card.meetingEnded.subtitle"),
      button: t("notification.card.finalize"),
      busyLabel: t("notification.card.finalizing"),
      action: "finalize",
    };
  }
  return {
    kind: "meeting-detected",
    title: t(`notification.${payload.title ?? ""}` as MessageKey),
    subtitle: payload.appName ?? "",
    button: t("notification.card.start"),
    busyLabel: t("notification.card.starting"),
    action: "start",
  };
}

// The native side's words for a start refused while the last recording's audio waits on this
// computer for its finalize.
const kNotDeliveredRefusal = "The last recording is not delivered yet";
const kRecordingErrorPrefix = "Recording error: ";

// The card after a refused start: why it was refused, and Open, which brings the main window
// forward, where the waiting recording is finalized or discarded (a second start would be
// refused the same way). `refusal` is the command's error text; its reason is what follows the
// recording service's "Recording error: ".
export function refusedStartCard(refusal: string, t: Translate): CardKind {
  const at = refusal.lastIndexOf(kRecordingErrorPrefix);
  const reason = at >= 0 ? refusal.slice(at + kRecordingErrorPrefix.length) : refusal;
  const notDelivered = reason.startsWith(kNotDeliveredRefusal);
  return {
    kind: "start-refused",
    title: t(notDelivered ? "notification.card.notDelivered.title" : "notification.card.startRefused.title"),
    subtitle: notDelivered ? t("notification.card.notDelivered.subtitle") : reason,
    button: t("notification.card.open"),
    busyLabel: null,
    action: "open",
  };
}
