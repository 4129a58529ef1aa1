// Registers every command body of this build with the dispatcher. Each command group adds
// its own bodies; a command without one is declined like a name outside the table.
#include <thread>

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/audio_devices.h"
#include "commands/auth.h"
#include "commands/autostart.h"
#include "commands/core_commands.h"
#include "commands/dispatcher.h"
#include "commands/mic_monitoring_commands.h"
#include "commands/notification_commands.h"
#include "commands/permissions.h"
#include "commands/recording.h"
#include "commands/recording_devices.h"
#include "commands/screenshot.h"
#include "commands/settings.h"
#include "commands/window.h"
#include "container.h"
#include "services/mic_monitor_service.h"
#include "services/recording_service/auto_pause.h"
#include "services/recording_service/capture_streams.h"
#include "services/recording_service/recording_controller.h"
#include "setup/webview_recovery.h"
#include "utils/build_tree.h"

namespace app_lib {
namespace {

// The automatic pause on a thread of its own; `abort` (or dropping it) cancels it.
class RecordingAutoPause final : public AutoPauseTask {
 public:
  RecordingAutoPause(const shell::AppHandle& app,
                     std::shared_ptr<recording_service::RecordingController> recording)
      : thread_([app, state = recording->service()->app_state()->recording_state,
                 generation = recording->generation()](std::stop_token stop) {
          recording_service::run_auto_pause(*state, app, generation, stop);
        }) {}
  void abort() override { thread_.request_stop(); }

 private:
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<const Dispatcher> make_dispatcher(Container::AudioHostSource audio_host) {
  auto dispatcher = std::make_shared<Dispatcher>();
  register_core_commands(*dispatcher);
  AuthHooks auth;
  MonitoringHooks monitoring;
  // The automatic pause of the recording that ran during the meeting, cancelled when the
  // microphone is used again (and by a stop or discard inside the recording service).
  monitoring.environment.arm_auto_pause =
      [](const shell::AppHandle& app) -> std::shared_ptr<AutoPauseTask> {
    auto container = app.try_state<Container>();
    if (!container) return nullptr;
    return std::make_shared<RecordingAutoPause>(app, container->recording);
  };
  auth.monitor = register_monitoring_commands(*dispatcher, std::move(monitoring));
  register_permission_commands(*dispatcher);
  auth.read_mic_monitoring_enabled = [](const shell::AppHandle& app) {
    return settings::read_mic_monitoring_enabled(settings_store(app));
  };
  auth.save_autostart_preference = [](const shell::AppHandle& app, bool enabled) {
    window::save_autostart_preference(app, enabled);
  };
  auth.development_build = [] { return utils::is_development_build(); };
  register_auth_commands(*dispatcher, std::move(auth));
  register_audio_commands(*dispatcher, audio_host);
  register_pipeline_commands(
      *dispatcher, [audio_host]() -> std::shared_ptr<recording_service::PipelineStreams> {
        auto host = audio_host();
        return host ? std::make_shared<recording_service::CaptureStreams>(host) : nullptr;
      });
  register_autostart_commands(*dispatcher);
  register_screenshot_commands(*dispatcher);
  register_window_commands(*dispatcher);
  register_notification_panel_commands(*dispatcher);
  webview_recovery::register_webview_recovery_commands(*dispatcher);
  register_recording_commands(*dispatcher);
  return dispatcher;
}

}  // namespace app_lib
