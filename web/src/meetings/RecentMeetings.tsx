// The dashboard's card of the newest meetings, with the way to all of them and the audio upload.
import { useT } from "../i18n/LocaleProvider";
import { Card } from "../ui/Card";
import { followInWindow, MeetingList, UploadAudioButton } from "./MeetingsPage";

export function RecentMeetings() {
  const t = useT();
  return (
    <Card className="flex flex-col gap-3" data-testid="recent-meetings">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <h2 className="text-base font-semibold text-ink">{t("meetings.home.title")}</h2>
        <div className="flex items-center gap-2">
          <UploadAudioButton size="sm" />
          <a href="/meetings" onClick={followInWindow("/meetings")} className="text-sm font-medium text-brand hover:underline">
            {t("meetings.all")}
          </a>
        </div>
      </div>
      <MeetingList limit={3} />
    </Card>
  );
}
