// The recording actions that pages outside the recording hook use.
import { isDesktopShell } from "../platform/bridge";
import { call } from "../platform/commands";

export async function stopDesktopRecording(): Promise<void> {
  if (!isDesktopShell()) throw new Error("stopDesktopRecording is only available on desktop");
  await call("stop_recording");
  await call("update_overlay_visibility");
}

export async function discardDesktopRecording(): Promise<void> {
  if (!isDesktopShell()) throw new Error("discardDesktopRecording is only available on desktop");
  await call("discard_recording");
}

// True when this computer holds the recording of the meeting `meetingId`: it captures it now, or
// the meeting's audio waits here after a failed finalize (a finalize or a discard of it is then
// the desktop's, as while it was captured). Never throws.
export async function isMeetingRecordedHere(meetingId: string): Promise<boolean> {
  if (!isDesktopShell()) return false;
  try {
    const state = await call("get_recording_state");
    return (state.is_recording || state.finalization_failed === true) && state.transcription_id === meetingId;
  } catch {
    return false;
  }
}
