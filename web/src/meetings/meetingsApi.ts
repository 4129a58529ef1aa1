// The meetings as the service's API answers them, the cached queries of the meeting pages, and
// which meeting this computer is recording.
import { useQuery } from "@tanstack/react-query";
import { useCallback, useEffect } from "react";
import { apiRequest } from "../auth/apiClient";
import { onMeetingListRefresh } from "../recording/flags";
import { useRecording } from "../recording/useRecording";

export type { GeneralAccess } from "../recording/RecordingNavbarControls";
import type { GeneralAccess } from "../recording/RecordingNavbarControls";

export interface Meeting {
  id: string;
  title: string;
  created_at: string;
  duration_seconds: number | null;
  source: string;
  audio_file_transcription_status: string;
  is_owner: boolean;
  general_access: GeneralAccess;
  teamspace_id: string | null;
  has_transcript: boolean;
  // Only in a single meeting's answer.
  transcript?: string | null;
}

// Cache keys: the lists begin with "meetings" (every recording event marks them stale); one
// meeting's answer is "/api/meetings" and its id, as the finalize marks it stale.
export const kMeetingListKey = ["meetings", "list"] as const;
export const meetingKey = (id: string) => ["/api/meetings", id] as const;

// While a meeting is still recorded or processed the pages look again this often.
export const kMeetingRefreshMs = 5000;

const isSettled = (status: string) => status === "completed" || status === "failed";

export async function fetchMeetings(): Promise<Meeting[]> {
  const answer = await apiRequest<{ results?: Meeting[] } | Meeting[]>("GET", "/api/meetings/");
  const list = Array.isArray(answer) ? answer : (answer?.results ?? []);
  // Newest first, whatever order the answer came in.
  return [...list].sort((a, b) => Date.parse(b.created_at) - Date.parse(a.created_at));
}

export function fetchMeeting(id: string): Promise<Meeting> {
  return apiRequest<Meeting>("GET", `/api/meetings/${encodeURIComponent(id)}/`);
}

export function deleteMeetingOnServer(id: string): Promise<void> {
  return apiRequest<void>("DELETE", `/api/meetings/${encodeURIComponent(id)}/`);
}

export function shareMeeting(id: string, generalAccess: GeneralAccess, teamspaceId: string | null): Promise<unknown> {
  return apiRequest("PATCH", `/api/meetings/${encodeURIComponent(id)}/share/`, { general_access: generalAccess, teamspace_id: teamspaceId });
}

export function useMeetings(enabled: boolean) {
  const query = useQuery({
    queryKey: kMeetingListKey,
    queryFn: fetchMeetings,
    enabled,
    refetchInterval: (q) => ((q.state.data ?? []).some((m) => !isSettled(m.audio_file_transcription_status)) ? kMeetingRefreshMs : false),
  });
  const { refetch } = query;
  useEffect(() => onMeetingListRefresh(() => void refetch()), [refetch]);
  return query;
}

export function useMeeting(id: string | null, enabled: boolean) {
  const query = useQuery({
    queryKey: meetingKey(id ?? ""),
    queryFn: () => fetchMeeting(id ?? ""),
    enabled: enabled && id !== null && id !== "",
    refetchInterval: (q) => (q.state.data && !isSettled(q.state.data.audio_file_transcription_status) ? kMeetingRefreshMs : false),
  });
  const { refetch } = query;
  useEffect(() => onMeetingListRefresh(() => void refetch()), [refetch]);
  return query;
}

// What this computer holds of a meeting, as the window's recording store says: "recording"
// while its audio is captured, "undelivered" while its audio waits here after a failed finalize,
// null otherwise (and outside the shell).
export type MeetingHere = "recording" | "undelivered" | null;

export function useMeetingHere(): (meetingId: string) => MeetingHere {
  const { isRecording, delivery, meetingId } = useRecording();
  const undelivered = delivery.undelivered;
  return useCallback(
    (id: string) => {
      if (meetingId === null || id !== meetingId) return null;
      if (isRecording) return "recording";
      return undelivered ? "undelivered" : null;
    },
    [isRecording, undelivered, meetingId],
  );
}
