/*
 * Binds the recording command names to the container's RecordingController and turns its results
 * into command answers. Stop and discard reach on into the running monitor, pause and resume into
 * the tray, and these follow-ups run after the controller has succeeded. A start from the
 * notification has two steps in a fixed order: the recording is started and announced, then the
 * main window, overlay and tray are arranged around it. In the second step a failed overlay
 * refresh ends the work with an error, while a failed hide, placement or tray update is logged and
 * passed over.
 */
#include "commands/recording.h"

#include "base/log.h"
#include "commands/dispatcher.h"
#include "services/mic_monitor_service.h"
#include "windows/system_tray.h"
#include "windows/window_services.h"

namespace app_lib {

namespace log = base::log;

namespace {

constexpr const char* kCommandsTarget = "app_lib::commands::mic_monitoring_commands";
constexpr const char* kMonitorTarget = "app_lib::services::mic_monitor_service";

// Dereferences both pointers untested, so a command that goes through here needs a container whose
// controller is already set.
recording_service::RecordingController& controller(const CommandCall& call) {
  return *call.container->recording;
}

// After a successful stop or discard the running monitor no longer counts a recording in its
// session.
void clear_monitor_flag(const CommandCall& call) {
  std::shared_ptr<MicMonitorService> monitor;
  {
    // The read guard lives for this block alone. The copied shared_ptr keeps the monitor alive
    // after the guard is gone, even if the slot is emptied or refilled meanwhile, and the flag is
    // then stored without holding the slot's lock. An empty slot means there is nothing to clear.
    const auto slot = call.container->app_state->mic_monitor->read();
    monitor = *slot;
  }
  if (monitor) monitor->was_recording_during_session()->store(false);
}

}  // namespace

base::Status<AppError> start_recording_from_notification(const shell::AppHandle& app) {
  log::info(kMonitorTarget, "User clicked start recording from notification");
  auto container = app.try_state<Container>();
  if (!container)
    return base::Err(AppError::recording("Failed to start recording: Container not available"));
  auto started = container->recording->start_recording(app);
  if (!started.ok()) {
    log::error(kMonitorTarget, "Failed to start recording from notification: {}",
               started.error().to_string());
    return base::Err(
        AppError::recording("Failed to start recording: " + started.error().to_string()));
  }
  log::info(kMonitorTarget,
            "Successfully started recording from microphone monitoring notification");
  // The recording already runs at this point, so a lost event is logged and the answer stays ok;
  // an error here would tell the caller that the start had failed.
  if (auto emitted = app.emit("recording-started-from-notification", nullptr); !emitted.ok()) {
    log::error(kMonitorTarget, "Failed to emit recording started event: {}",
               emitted.error().to_string());
  }
  return base::ok();
}

base::Status<AppError> after_recording_started(const shell::AppHandle& app, const char* source) {
  if (auto main = app.window("main")) {
    // A visibility query that fails counts as not visible: the hide is skipped and the work goes
    // on with the overlay.
    auto visible = main->is_visible();
    if (visible.ok() && visible.value()) {
      log::info(kMonitorTarget, "Hiding main window after starting recording from {}", source);
      if (auto hidden = main->hide(); !hidden.ok()) {
        log::error(kMonitorTarget, "Failed to hide main window: {}", hidden.error().to_string());
      }
      log::info(
          kMonitorTarget,
          "Main window hidden but keeping Regular activation policy for proper overlay function");
    }
  }
  auto container = app.try_state<Container>();
  auto windows = window_services(app);
  if (auto placed = windows->set_overlay_to_default_position(); !placed.ok()) {
    log::error(kMonitorTarget, "Failed to set overlay to default position after {} recording: {}",
               source, placed.error());
  }
  // The container is tested for presence and not otherwise used. Without it the refresh is
  // skipped, and the tray update and the ok answer still follow.
  if (container) {
    if (auto refreshed = windows->refresh_overlay_visibility(); !refreshed.ok()) {
      log::error(kMonitorTarget, "Failed to update overlay visibility after {} recording: {}",
                 source, refreshed.error());
      // Returns before the tray update below, so after this error the tray menu has not been
      // rebuilt by this call.
      return base::Err(
          AppError::window("Failed to update overlay visibility: " + refreshed.error()));
    }
  }
  if (auto tray = windows->update_tray_menu(); !tray.ok()) {
    log::error(kMonitorTarget, "Failed to update system tray menu after {} recording: {}", source,
               tray.error().to_string());
  }
  return base::ok();
}

void register_recording_commands(Dispatcher& dispatcher) {
  dispatcher.add("start_recording", [](const CommandCall& call) -> CommandResult {
    return from_app_result(controller(call).start_recording(call.app));
  });
  dispatcher.add("stop_recording", [](const CommandCall& call) -> CommandResult {
    auto stopped = controller(call).stop_recording(call.app);
    // The flag is cleared on success alone, since after a failed stop the recording may still be
    // going. The test has to come before the next line, which moves the result away.
    if (stopped.ok()) clear_monitor_flag(call);
    return from_app_result(std::move(stopped));
  });
  dispatcher.add("discard_recording", [](const CommandCall& call) -> CommandResult {
    auto discarded = controller(call).discard_recording(call.app);
    if (discarded.ok()) clear_monitor_flag(call);
    return from_app_result(std::move(discarded));
  });
  // The tray's tooltip tells of a pause.
  dispatcher.add("pause_recording", [](const CommandCall& call) -> CommandResult {
    auto paused = controller(call).pause_recording();
    // The tray's result is dropped on purpose: the pause has taken effect, and a tray that cannot
    // be redrawn does not turn the answer into an error.
    if (paused.ok()) (void)system_tray::update_tray_status(call.app);
    return from_app_result(std::move(paused));
  });
  dispatcher.add("resume_recording", [](const CommandCall& call) -> CommandResult {
    auto resumed = controller(call).resume_recording();
    if (resumed.ok()) (void)system_tray::update_tray_status(call.app);
    return from_app_result(std::move(resumed));
  });
  dispatcher.add("is_recording", [](const CommandCall& call) -> CommandResult {
    return nlohmann::json(controller(call).is_recording());
  });
  dispatcher.add("is_paused", [](const CommandCall& call) -> CommandResult {
    return nlohmann::json(controller(call).is_paused());
  });
  dispatcher.add("reset_recording_state", [](const CommandCall& call) -> CommandResult {
    return from_app_result(controller(call).force_reset_recording_state(call.app));
  });
  dispatcher.add("get_recording_state", [](const CommandCall& call) -> CommandResult {
    return controller(call).recording_state_json();
  });
  dispatcher.add("read_audio_file", [](const CommandCall& call) -> CommandResult {
    return with_args<std::string>(call, {"filePath"}, [&](std::string path) -> CommandResult {
      // Looks the container up through the app handle instead of using call.container, and so can
      // answer a missing one with an error text of its own.
      auto container = call.app.try_state<Container>();
      if (!container)
        return base::Err(std::string("Failed to read audio file: Container not available"));
      auto bytes = container->recording->read_audio_file(call.app, path);
      if (!bytes.ok()) return base::Err(bytes.error());
      return nlohmann::json(std::move(bytes).value());
    });
  });
  dispatcher.add("handle_start_recording_from_notification",
                 [](const CommandCall& call) -> CommandResult {
                   log::info(kCommandsTarget, "Handling start recording from notification");
                   auto started = start_recording_from_notification(call.app);
                   if (!started.ok()) {
                     log::error(kCommandsTarget, "Failed to handle start recording action: {}",
                                started.error().to_string());
                     return base::Err("Failed to start recording: " + started.error().to_string());
                   }
                   // Reached once the recording runs. An error from the arranging is answered to
                   // the caller, but nothing here stops the recording again, so an error from this
                   // command does not prove that no recording is in progress.
                   auto arranged = after_recording_started(call.app, "notification");
                   if (!arranged.ok()) {
                     const std::string text =
                         "Failed to complete post-recording setup: " + arranged.error().to_string();
                     // The text is passed as an argument, not as the format, so braces inside an
                     // error message are not read as placeholders.
                     log::error(kCommandsTarget, "{}", text);
                     return base::Err(text);
                   }
                   return unit();
                 });
}

}  // namespace app_lib
