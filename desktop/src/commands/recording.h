// The recording commands: start_recording, stop_recording, pause_recording, resume_recording,
// discard_recording, is_recording, is_paused, reset_recording_state, get_recording_state,
// read_audio_file, and handle_start_recording_from_notification (the notification's and the
// tray's take-notes road). Each is a thin body over the Container's RecordingController
// (services/recording_service/recording_controller.h) and answers its result or the AppError's
// display text; all of them run as tasks, off the UI thread.
#pragma once

#include <functional>

#include "app_error.h"
#include "base/result.h"
#include "container.h"
#include "services/recording_service/recording_controller.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;
class MicMonitorService;

// mic_monitor_service::start_recording_from_notification: starts through the controller and
// emits "recording-started-from-notification". Error: Recording "Failed to start recording: {}".
base::Status<AppError> start_recording_from_notification(const shell::AppHandle& app);
// mic_monitor_service::after_recording_started: hides "main" when it shows, places the
// overlay, refreshes its visibility and the tray. Error: Window "Failed to update overlay
// visibility: {}". `source` is "notification" or "system tray".
base::Status<AppError> after_recording_started(const shell::AppHandle& app, const char* source);

// The recording commands; a successful stop or discard also clears the running monitor's
// `was_recording_during_session`.
void register_recording_commands(Dispatcher& dispatcher);

}  // namespace app_lib
