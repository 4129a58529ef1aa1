// The main window's home page: the state of this computer's recording, with the controls to
// start one, and the microphone it records from.
import { Mic, Pause, Play, Square } from "lucide-react";
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { useAuth } from "../auth/AuthProvider";
import { fetchUserProfile, kUserProfileKey } from "../auth/DesktopAuthPage";
import { isDesktopShell } from "../platform/bridge";
import { finalizeSignInFailedFlag, finalizingFlag, useFlag } from "../recording/flags";
import { ElapsedTime, LevelBar, RecordingDot } from "../recording/RecordingStatus";
import { MicSelector } from "../recording/MicSelector";
import { formatSeconds, useRecording } from "../recording/useRecording";
import { Button } from "../ui/Button";
import { Card } from "../ui/Card";
import { useLocaleSetting, useT } from "../i18n/LocaleProvider";
import { RecentMeetings } from "../meetings/RecentMeetings";
import { CalendarIntegrationPanel } from "../integrations/CalendarIntegrationPanel";

function Greeting() {
  const t = useT();
  const { isAuthenticated } = useAuth();
  const profile = useQuery({ queryKey: kUserProfileKey, queryFn: fetchUserProfile, enabled: isAuthenticated, retry: 1 });
  const first = profile.data?.first_name || profile.data?.name || "";
  return <h1 className="text-2xl text-ink">{first ? t("home.welcomeBack", { name: first }) : t("home.welcome")}</h1>;
}

export function RecordingPanel() {
  const t = useT();
  const { locale } = useLocaleSetting();
  const recording = useRecording();
  const { delivery } = recording;
  // A stop of this page, or one asked for anywhere else (tray, shortcut, a capture failure).
  const finalizing = useFlag(finalizingFlag) || delivery.finalizing;
  // Nothing is captured; the meeting's audio waits on this computer for another Finalize.
  const finalizeFailed = delivery.undelivered && !finalizing;
  const signInRefused = useFlag(finalizeSignInFailedFlag) || delivery.stall === "sign_in";
  // The recording exists for the user: it captures, its stop runs, or it waits for Finalize.
  const active = recording.isRecording || finalizing || finalizeFailed;
  const capturing = recording.isRecording && !finalizing;
  const [busy, setBusy] = useState(false);
  // The recording runs, but the sound system went away: nothing is captured while it is reopened.
  const interrupted = capturing && !recording.isPaused && delivery.captureInterrupted;
  const taking = capturing && !recording.isPaused && !interrupted;
  const run = (action: () => Promise<void>, failure: string) => async () => {
    if (busy) return;
    setBusy(true);
    try {
      await action();
    } catch (error) {
      console.error(failure, error);
    } finally {
      setBusy(false);
    }
  };
  // As the warnings write them: one decimal, in the page's language.
  const waiting = formatSeconds(delivery.waitingSeconds, locale);
  const status = !active
    ? t("home.status.ready")
    : finalizing
      ? t("recording.finalizing")
      : finalizeFailed
        ? t("home.status.finalizeFailed")
        : recording.isPaused
          ? t("home.status.paused")
          : interrupted
            ? t("home.status.interrupted")
            : t("home.status.recording");
  return (
    <Card
      className="flex flex-col gap-5 sm:flex-row sm:items-center"
      data-testid="recording-card"
      data-state={!active ? "ready" : finalizing ? "finalizing" : finalizeFailed ? "finalize-failed" : recording.isPaused ? "paused" : interrupted ? "interrupted" : "recording"}
    >
      <div className="flex size-14 shrink-0 items-center justify-center rounded-full bg-brand/15">
        <Mic className="size-7 text-brand" aria-hidden="true" />
      </div>
      <div className="min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-x-3 gap-y-1">
        <p className="flex items-center gap-2 text-lg font-semibold text-ink" role="status">
          {taking ? <RecordingDot /> : null}
          {status}
        </p>
          {capturing ? <ElapsedTime clock={recording.clock} className="text-base font-medium text-muted" /> : null}
          {capturing ? <LevelBar active paused={recording.isPaused || interrupted} label={t("home.level")} /> : null}
        </div>
        <p className="mt-1 text-sm text-muted">
          {finalizeFailed
            ? delivery.waitingSeconds > 0
              ? signInRefused
                ? t("home.detail.finalizeSignIn", { seconds: waiting })
                : t("home.detail.finalizeFailed", { seconds: waiting })
              : // Everything was delivered: only the finalize itself failed.
                signInRefused
                ? t("home.detail.finalizeRetrySignIn")
                : t("home.detail.finalizeRetry")
            : capturing
              ? recording.isPaused
                ? t("home.detail.paused")
                : interrupted
                  ? t("home.detail.interrupted")
                  : t("home.detail.recording")
              : t("home.detail.ready")}
        </p>
        {capturing ? (
          <div className="mt-3">
            <MicSelector isRecording isPaused={recording.isPaused} dropdownDirection="down" />
          </div>
        ) : null}
      </div>
      <div className="flex flex-wrap gap-2">
        {!active ? (
          <Button onClick={run(recording.startRecording, "Failed to start recording:")} disabled={busy} busy={busy} icon={<Play className="size-4" aria-hidden="true" />}>
            {t("recording.start")}
          </Button>
        ) : (
          <>
            {!capturing ? null : recording.isPaused ? (
              <Button variant="outline" onClick={run(recording.resumeRecording, "Failed to resume recording:")} disabled={busy} icon={<Play className="size-4" aria-hidden="true" />}>
                {t("recording.resume")}
              </Button>
            ) : (
              <Button variant="outline" onClick={run(recording.pauseRecording, "Failed to pause recording:")} disabled={busy} icon={<Pause className="size-4" aria-hidden="true" />}>
                {t("recording.pause")}
              </Button>
            )}
            <Button
              onClick={run(async () => {
                finalizingFlag.set(true);
                try {
                  await recording.stopRecording();
                } catch (error) {
                  finalizingFlag.set(false);
                  throw error;
                }
              }, "Failed to finalize recording:")}
              disabled={busy || finalizing}
              icon={<Square className="size-4" aria-hidden="true" />}
            >
              {finalizeFailed ? t("recording.finalizeAgain") : t("recording.finalize")}
            </Button>
          </>
        )}
      </div>
    </Card>
  );
}

export function HomePage() {
  const t = useT();
  return (
    <main data-route="/" className="mx-auto flex w-full max-w-4xl flex-col gap-6 p-6">
      <Greeting />
      {isDesktopShell() ? (
        <>
          <RecordingPanel />
          <RecentMeetings />
          <CalendarIntegrationPanel />
        </>
      ) : (
        <Card>
          <p className="text-sm text-muted">{t("home.desktopOnly")}</p>
        </Card>
      )}
    </main>
  );
}
