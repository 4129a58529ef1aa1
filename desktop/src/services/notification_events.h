// The native listeners that turn other parts' events into the notification window:
// "show-mic-notification" and "show-meeting-end-notification" (the microphone monitor),
// "recording-silence-warning" (the pipeline) and "show-auto-pause-reminder" (the auto-pause
// task). The events stay ordinary events: pages receive them as well.
//
// Rules: a meeting-detected notification is suppressed while a recording runs; a meeting-ended
// one is shown only while a recording runs or when its payload says one ran during that period
// of microphone use; the silence warning and the auto-pause reminder are always shown. Titles
// and application-name lines are passed on as they arrive (mostly translation keys): the
// notification page translates them.
//
// Thread-safety: the listeners run on the emitting thread; the mic and meeting-end work runs
// in a detached runtime task because it reads the recording flag.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/app.h"

namespace app_lib::notification_events {

inline constexpr const char* kTarget = "app_lib::services::notification_events";

struct MicNotification {
  std::string title;
  std::string subtitle;
  std::string app_name;
  bool operator==(const MicNotification&) const = default;
};
// Reads a "show-mic-notification" payload; a key that is missing or not a string, or a payload
// that is not an object, takes its default.
MicNotification read_mic_notification(const nlohmann::json& payload);

struct MeetingEndNotification {
  std::string title;
  std::string subtitle;
  std::string app_name;
  bool was_recording_during_session = false;
  bool operator==(const MeetingEndNotification&) const = default;
};
MeetingEndNotification read_meeting_end_notification(const nlohmann::json& payload);

// The suppression rules.
inline bool mic_notification_wanted(bool recording) { return !recording; }
inline bool meeting_end_notification_wanted(bool recording, bool was_recording_during_session) {
  return recording || was_recording_during_session;
}

// Whether a recording runs now (the recording state's flag); empty: none runs.
using RecordingNow = std::function<bool()>;

// Set-up step: registers the four listeners for the life of the application.
void setup_notification_event_listeners(const shell::AppHandle& app, RecordingNow recording_now);

// The listeners' bodies (the event's payload).
void on_show_mic_notification(const shell::AppHandle& app, const nlohmann::json& payload,
                              RecordingNow recording_now);
void on_show_meeting_end_notification(const shell::AppHandle& app, const nlohmann::json& payload,
                                      RecordingNow recording_now);
void on_show_auto_pause_reminder(const shell::AppHandle& app);
void on_recording_silence_warning(const shell::AppHandle& app);

}  // namespace app_lib::notification_events
