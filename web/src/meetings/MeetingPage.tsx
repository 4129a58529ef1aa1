// A meeting's own page: its facts, its transcript when the service has one, and what can be done
// with it: finalize it while it waits for that, download the transcript, share it, open it in
// the browser and delete it.
import { useQueryClient } from "@tanstack/react-query";
import { ArrowLeft, Download, ExternalLink, Link2, Share2, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { ApiError } from "../auth/apiClient";
import { useAuth } from "../auth/AuthProvider";
import { Spinner } from "../ui/Spinner";
import { saveTranscript } from "../app/fileDialogs";
import { getWebAppBaseUrl, openExternalUrl } from "../app/external";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { goBack, navigateClientSide, useHistoryPosition, useRouteSearch } from "../lib/navigation";
import { useToast } from "../lib/toasts";
import { isDesktopShell } from "../platform/bridge";
import { invalidateMeetingLists } from "../recording/flags";
import { MeetingGeneralAccessDropdown } from "../recording/RecordingNavbarControls";
import { deleteMeetingFromPage, useFinalizeMeeting } from "../recording/useFinalizeMeeting";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { Dialog } from "../ui/Dialog";
import { meetingDate, meetingLength, meetingTitle, sourceKey } from "./format";
import { deleteMeetingOnServer, meetingKey, shareMeeting, useMeeting, useMeetingHere, type GeneralAccess, type Meeting, type MeetingHere } from "./meetingsApi";
import { followInWindow, MeetingStatusBadge } from "./MeetingsPage";

// The share link of a meeting under the web application's base URL.
export async function meetingShareLink(id: string): Promise<string> {
  return `${(await getWebAppBaseUrl()).replace(/\/+$/, "")}/shared?id=${encodeURIComponent(id)}`;
}

// The file name the transcript is offered under: the title (path separators would make it a
// folder) or the page's default name.
export function transcriptFileName(title: string, fallback: string): string {
  return (title.trim().replace(/[/\\]/g, "-") || fallback).slice(0, 200);
}

async function copyText(text: string): Promise<void> {
  if (navigator.clipboard?.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // the page may not be allowed the clipboard API: the selection copy below
    }
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  const copied = document.execCommand?.("copy") ?? false;
  area.remove();
  if (!copied) throw new Error("the link could not be copied");
}

// The pending meeting: the pending message and, for the owner while it can be finalized, the
// orange Finalize ("Finalize again" while its audio waits here after a failed finalize).
export function MeetingPendingState({ meeting, here }: { meeting: Meeting; here: MeetingHere }) {
  const t = useT();
  const toast = useToast();
  const { canFinalize, finalizeMeeting, isFinalizing } = useFinalizeMeeting(meeting.id, meeting.source, meeting.audio_file_transcription_status);
  const finalize = async () => {
    try {
      await finalizeMeeting();
    } catch (error) {
      console.error("Failed to finalize meeting:", error);
      toast.notify({ type: "error", title: t("meetings.finalizeFailed") });
    }
  };
  return (
    <div className="flex flex-col items-start gap-4" data-testid="meeting-pending">
      <p className="text-sm text-muted">
        {t(here === "recording" ? "meetings.pending.recordingHere" : here === "undelivered" ? "meetings.pending.notDelivered" : "meetings.pending.message")}
      </p>
      {meeting.is_owner && canFinalize ? (
        <Button onClick={() => void finalize()} disabled={isFinalizing} busy={isFinalizing}>
          {isFinalizing ? t("recording.finalizing") : t(here === "undelivered" ? "recording.finalizeAgain" : "recording.finalize")}
        </Button>
      ) : null}
    </div>
  );
}

function ShareDialog({ meeting, open, onOpenChange }: { meeting: Meeting; open: boolean; onOpenChange: (open: boolean) => void }) {
  const t = useT();
  const toast = useToast();
  const queryClient = useQueryClient();
  const [link, setLink] = useState<string | null>(null);
  const [access, setAccess] = useState<GeneralAccess>(meeting.general_access === "organization" ? "organization" : "restricted");
  useEffect(() => {
    if (!open || link !== null) return;
    let alive = true;
    void meetingShareLink(meeting.id).then((l) => alive && setLink(l));
    return () => {
      alive = false;
    };
  }, [open, link, meeting.id]);
  const copy = async () => {
    if (!link) return;
    try {
      await copyText(link);
      toast.notify({ type: "success", title: t("meetings.share.copied") });
    } catch (error) {
      console.error("Could not copy the share link:", error);
      toast.notify({ type: "error", title: t("meetings.share.copyFailed") });
    }
  };
  const change = async (next: GeneralAccess) => {
    const before = access;
    setAccess(next);
    try {
      await shareMeeting(meeting.id, next, meeting.teamspace_id ?? null);
      void queryClient.invalidateQueries({ queryKey: meetingKey(meeting.id) });
    } catch (error) {
      console.error("Could not change the sharing:", error);
      setAccess(before);
      toast.notify({ type: "error", title: t("meetings.share.failed") });
    }
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={t("meetings.share.title")}>
      <div className="mt-5 flex flex-col gap-4">
        <div>
          <label className="text-sm font-medium text-ink" htmlFor="meeting-share-link">
            {t("meetings.share.link")}
          </label>
          <div className="mt-1.5 flex gap-2">
            <input
              id="meeting-share-link"
              readOnly
              value={link ?? ""}
              onFocus={(e) => e.currentTarget.select()}
              className="h-9 min-w-0 flex-1 rounded-lg border border-line bg-page px-3 text-sm text-ink"
            />
            <Button variant="outline" size="sm" className="h-9" onClick={() => void copy()} disabled={!link} icon={<Link2 className="size-4" aria-hidden="true" />}>
              {t("meetings.share.copy")}
            </Button>
          </div>
        </div>
        {meeting.is_owner ? (
          <div className="flex items-center justify-between gap-3">
            <span className="text-sm font-medium text-ink">{t("meetings.share.access")}</span>
            <MeetingGeneralAccessDropdown value={access} onChange={(a) => void change(a)} />
          </div>
        ) : null}
        <div className="flex justify-end">
          <Button variant="ghost" onClick={() => onOpenChange(false)}>
            {t("common.close")}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// Leaves the page of a meeting that is gone: back where the user came from, else the list.
function useLeavePage() {
  const { canGoBack } = useHistoryPosition();
  return () => (canGoBack ? goBack() : navigateClientSide("/meetings"));
}

function MeetingView({ meeting, here }: { meeting: Meeting; here: MeetingHere }) {
  const t = useT();
  const { locale } = useLocaleSetting();
  const toast = useToast();
  const queryClient = useQueryClient();
  const leave = useLeavePage();
  const [sharing, setSharing] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const status = meeting.audio_file_transcription_status;
  const title = meetingTitle(meeting, t);
  const length = meetingLength(meeting.duration_seconds);
  const transcript = status === "completed" && typeof meeting.transcript === "string" ? meeting.transcript : null;

  const download = async () => {
    if (transcript === null) return;
    const name = transcriptFileName(meeting.title, t("meetings.transcriptFileName"));
    if (!isDesktopShell()) {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob([transcript], { type: "text/plain" }));
      a.download = `${name}.txt`;
      a.click();
      URL.revokeObjectURL(a.href);
      return;
    }
    try {
      if (await saveTranscript(name, transcript)) toast.notify({ type: "success", title: t("meetings.downloaded") });
    } catch {
      toast.notify({ type: "error", title: t("meetings.downloadFailed") });
    }
  };

  const remove = async () => {
    if (deleting) return;
    setDeleting(true);
    try {
      await deleteMeetingFromPage(meeting.id, async () => {
        try {
          await deleteMeetingOnServer(meeting.id);
        } catch (error) {
          // Already gone on the service: what the user asked for.
          if (!(error instanceof ApiError && error.status === 404)) throw error;
        }
      });
    } catch (error) {
      console.error("Failed to delete meeting:", error);
      toast.notify({ type: "error", title: t("meetings.deleteFailed") });
      setDeleting(false);
      return;
    }
    setConfirming(false);
    queryClient.removeQueries({ queryKey: meetingKey(meeting.id) });
    invalidateMeetingLists(queryClient);
    toast.notify({ type: "success", title: t("meetings.deleted") });
    leave();
  };

  return (
    <>
      <Card className="flex flex-col gap-4">
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div className="min-w-0">
            <h1 className="text-2xl break-words text-ink" data-testid="meeting-title">
              {title}
            </h1>
            <p className="mt-1 text-sm text-muted">
              {[meetingDate(meeting, locale), length ?? t("meetings.lengthUnknown"), t(sourceKey(meeting.source))].filter(Boolean).join(" · ")}
            </p>
          </div>
          <MeetingStatusBadge status={status} here={here} />
        </div>
        <div className="flex flex-wrap gap-2">
          <Button variant="outline" size="sm" onClick={() => void download()} disabled={transcript === null} icon={<Download className="size-4" aria-hidden="true" />}>
            {t("meetings.download")}
          </Button>
          <Button variant="outline" size="sm" data-action="share" onClick={() => setSharing(true)} icon={<Share2 className="size-4" aria-hidden="true" />}>
            {t("meetings.share")}
          </Button>
          <Button
            variant="outline"
            size="sm"
            onClick={() => void getWebAppBaseUrl().then((base) => openExternalUrl(`${base.replace(/\/+$/, "")}/meetings/detail?id=${encodeURIComponent(meeting.id)}`))}
            icon={<ExternalLink className="size-4" aria-hidden="true" />}
          >
            {t("meetings.openInBrowser")}
          </Button>
          {meeting.is_owner ? (
            <Button variant="outline" size="sm" className="text-error" onClick={() => setConfirming(true)} icon={<Trash2 className="size-4" aria-hidden="true" />}>
              {t("meetings.delete")}
            </Button>
          ) : null}
        </div>
      </Card>
      <Card data-testid="meeting-body" data-status={status}>
        {status === "pending" ? (
          <MeetingPendingState meeting={meeting} here={here} />
        ) : status === "completed" ? (
          <>
            <h2 className="text-base font-semibold text-ink">{t("meetings.transcript.title")}</h2>
            {transcript !== null ? (
              <p className="mt-3 text-sm leading-relaxed whitespace-pre-wrap text-ink" data-testid="meeting-transcript">
                {transcript}
              </p>
            ) : (
              <p className="mt-2 text-sm text-muted">{t("meetings.transcript.none")}</p>
            )}
          </>
        ) : status === "failed" ? (
          <p className="text-sm text-error">{t("meetings.failed.message")}</p>
        ) : (
          <div className="flex items-center gap-3">
            <Spinner size="sm" />
            <p className="text-sm text-muted">{t("meetings.processing.message")}</p>
          </div>
        )}
      </Card>
      <ShareDialog meeting={meeting} open={sharing} onOpenChange={setSharing} />
      <Dialog open={confirming} onOpenChange={(next) => !deleting && setConfirming(next)} title={t("meetings.delete.title")} description={t(here === "recording" ? "meetings.delete.recordingHere" : here === "undelivered" ? "meetings.delete.notDelivered" : "meetings.delete.message")}>
        <div className="mt-5 flex justify-end gap-2">
          <Button variant="ghost" onClick={() => setConfirming(false)} disabled={deleting}>
            {t("common.cancel")}
          </Button>
          <Button variant="danger" onClick={() => void remove()} disabled={deleting} busy={deleting}>
            {deleting ? t("meetings.deleting") : t("meetings.delete")}
          </Button>
        </div>
      </Dialog>
    </>
  );
}

export function MeetingPage() {
  const t = useT();
  const { isAuthenticated } = useAuth();
  const id = new URLSearchParams(useRouteSearch()).get("id");
  const meeting = useMeeting(id, isAuthenticated);
  const hereOf = useMeetingHere();
  let content;
  if (!id) content = <Card><p className="text-sm text-muted">{t("meetings.missingId")}</p></Card>;
  else if (meeting.isPending) content = <div className="flex justify-center py-6"><Spinner label={t("common.loading")} /></div>;
  else if (meeting.isError)
    content = (
      <Card role="alert">
        {meeting.error instanceof ApiError && meeting.error.status === 404 ? (
          <p className="text-sm text-muted">{t("meetings.notFound")}</p>
        ) : (
          <div className="flex flex-wrap items-center gap-3">
            <p className="text-sm text-error">{t("meetings.loadOneFailed")}</p>
            <Button variant="outline" size="sm" onClick={() => void meeting.refetch()}>
              {t("meetings.retry")}
            </Button>
          </div>
        )}
      </Card>
    );
  else content = <MeetingView key={meeting.data.id} meeting={meeting.data} here={hereOf(meeting.data.id)} />;
  return (
    <main data-route="/meetings/detail" className="mx-auto flex w-full max-w-4xl flex-col gap-4 p-6">
      <a href="/meetings" onClick={followInWindow("/meetings")} className="inline-flex w-fit items-center gap-1.5 text-sm text-muted hover:text-ink">
        <ArrowLeft className="size-4" aria-hidden="true" />
        {t("meetings.all")}
      </a>
      {content}
    </main>
  );
}
