// The meetings list: the user's meetings from the service, newest first, each with its title,
// date, length, source and status, and the one this computer records marked as such.
import { AudioLines, CircleDot, Upload } from "lucide-react";
import { useState, type MouseEvent } from "react";
import { useAuth } from "../auth/AuthProvider";
import { Spinner } from "../ui/Spinner";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { navigateClientSide } from "../lib/navigation";
import { isDesktopShell } from "../platform/bridge";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { cx } from "../ui/cx";
import { AudioUploadModal } from "./AudioUploadModal";
import { meetingDate, meetingLength, meetingTitle, sourceKey, statusKey } from "./format";
import { useMeetingHere, useMeetings, type Meeting, type MeetingHere } from "./meetingsApi";

export const meetingRoute = (id: string) => `/meetings/detail?id=${encodeURIComponent(id)}`;

// A plain click moves within the window; one with a modifier keeps the browser's handling.
export function followInWindow(href: string) {
  return (event: MouseEvent<HTMLAnchorElement>) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    event.preventDefault();
    navigateClientSide(href);
  };
}

export function MeetingStatusBadge({ status, here }: { status: string; here: MeetingHere }) {
  const t = useT();
  const tone = here === "recording"
    ? "bg-brand/15 text-brand"
    : here === "undelivered"
      ? "bg-warning/15 text-warning"
      : status === "completed"
      ? "bg-success/15 text-success"
      : status === "failed"
        ? "bg-error/15 text-error"
        : status === "pending"
          ? "bg-warning/15 text-warning"
          : "bg-info/15 text-info dark:bg-info/25 dark:text-blue-300";
  return (
    <span className={cx("inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-xs font-medium whitespace-nowrap", tone)} data-status={here ?? status}>
      {here === "recording" ? <CircleDot className="size-3" aria-hidden="true" /> : null}
      {t(statusKey(status, here))}
    </span>
  );
}

export function MeetingRow({ meeting, here }: { meeting: Meeting; here: MeetingHere }) {
  const t = useT();
  const { locale } = useLocaleSetting();
  const href = meetingRoute(meeting.id);
  const length = meetingLength(meeting.duration_seconds);
  return (
    <li>
      <a
        href={href}
        onClick={followInWindow(href)}
        data-meeting-id={meeting.id}
        className="flex items-center gap-4 rounded-lg px-3 py-3 hover:bg-raised focus-visible:bg-raised"
      >
        <span className="flex size-9 shrink-0 items-center justify-center rounded-full bg-raised text-muted">
          {meeting.source === "upload" ? <Upload className="size-4" aria-hidden="true" /> : <AudioLines className="size-4" aria-hidden="true" />}
        </span>
        <span className="min-w-0 flex-1">
          <span className="block truncate text-sm font-medium text-ink">{meetingTitle(meeting, t)}</span>
          <span className="block truncate text-xs text-muted">
            {[meetingDate(meeting, locale), length ?? t("meetings.lengthUnknown"), t(sourceKey(meeting.source))].filter(Boolean).join(" · ")}
          </span>
        </span>
        <MeetingStatusBadge status={meeting.audio_file_transcription_status} here={here} />
      </a>
    </li>
  );
}

// The list itself, `limit` entries at most; used by this page and by the dashboard.
export function MeetingList({ limit, emptyHint = true }: { limit?: number; emptyHint?: boolean }) {
  const t = useT();
  const { isAuthenticated } = useAuth();
  const meetings = useMeetings(isAuthenticated);
  const hereOf = useMeetingHere();
  if (meetings.isPending) return <div className="flex justify-center py-6"><Spinner label={t("common.loading")} /></div>;
  if (meetings.isError)
    return (
      <div className="flex flex-wrap items-center gap-3 py-2" role="alert">
        <p className="text-sm text-error">{t("meetings.loadFailed")}</p>
        <Button variant="outline" size="sm" onClick={() => void meetings.refetch()}>
          {t("meetings.retry")}
        </Button>
      </div>
    );
  const list = limit === undefined ? meetings.data : meetings.data.slice(0, limit);
  if (list.length === 0)
    return (
      <div className="py-6 text-center" data-testid="meetings-empty">
        <p className="text-sm font-medium text-ink">{t("meetings.empty.title")}</p>
        {emptyHint ? <p className="mx-auto mt-1 max-w-md text-sm text-muted">{t("meetings.empty.message")}</p> : null}
      </div>
    );
  return (
    <ul className="-mx-3 flex flex-col" aria-label={t("meetings.title")} data-testid="meetings-list">
      {list.map((m) => (
        <MeetingRow key={m.id} meeting={m} here={hereOf(m.id)} />
      ))}
    </ul>
  );
}

export function UploadAudioButton({ size = "md" }: { size?: "sm" | "md" }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  if (!isDesktopShell()) return null;
  return (
    <>
      <Button variant="outline" size={size} onClick={() => setOpen(true)} icon={<Upload className="size-4" aria-hidden="true" />}>
        {t("meetings.upload")}
      </Button>
      <AudioUploadModal open={open} onOpenChange={setOpen} />
    </>
  );
}

export function MeetingsPage() {
  const t = useT();
  return (
    <main data-route="/meetings" className="mx-auto flex w-full max-w-4xl flex-col gap-6 p-6">
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h1 className="text-2xl text-ink">{t("meetings.title")}</h1>
          <p className="mt-1 text-sm text-muted">{t("meetings.subtitle")}</p>
        </div>
        <UploadAudioButton />
      </div>
      <Card className="p-3 sm:p-4">
        <MeetingList />
      </Card>
    </main>
  );
}
