// Finalizing a meeting from its page: stops the recording when this computer records it, else
// asks the server to process the audio it already has.
import { useContext, useRef, useState } from "react";
import { QueryClientContext } from "@tanstack/react-query";
import { apiRequest } from "../auth/apiClient";
import { isMeetingRecordedHere, stopDesktopRecording, discardDesktopRecording } from "./desktopRecording";
import { discardingFlag, finalizingFlag, invalidateMeetingLists, useFlag } from "./flags";

let processAudioInFlight: Promise<unknown> | null = null;

export function useFinalizeMeeting(meetingId: string, source: string | null | undefined, status: string | null | undefined) {
  const queryClient = useContext(QueryClientContext) ?? null;
  const [running, setRunning] = useState(false);
  const runningRef = useRef(false);
  const finalizing = useFlag(finalizingFlag);
  const canFinalize = source === "desktop_recording" && status === "pending";

  const finalizeMeeting = async () => {
    if (!canFinalize || runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    try {
      if (await isMeetingRecordedHere(meetingId)) {
        finalizingFlag.set(true);
        await stopDesktopRecording();
      } else {
        if (!processAudioInFlight) {
          processAudioInFlight = apiRequest("PATCH", `/api/meetings/${encodeURIComponent(meetingId)}/process-audio/`, {}).finally(() => {
            processAudioInFlight = null;
          });
        }
        await processAudioInFlight;
        void queryClient?.invalidateQueries({ queryKey: ["/api/meetings", meetingId] });
        void queryClient?.invalidateQueries({ queryKey: ["/api/meetings", meetingId, "status"] });
        invalidateMeetingLists(queryClient);
      }
    } catch (error) {
      finalizingFlag.set(false);
      runningRef.current = false;
      setRunning(false);
      throw error;
    }
  };

  return { canFinalize, finalizeMeeting, isFinalizing: running || finalizing };
}

// Deleting a meeting from its page: a meeting this computer records is discarded on the desktop
// instead of being deleted on the server. Answers true when it was discarded here.
export async function deleteMeetingFromPage(meetingId: string, deleteOnServer: () => Promise<void>): Promise<boolean> {
  if (await isMeetingRecordedHere(meetingId)) {
    discardingFlag.set(true);
    try {
      await discardDesktopRecording();
    } finally {
      discardingFlag.set(false);
    }
    return true;
  }
  await deleteOnServer();
  return false;
}
