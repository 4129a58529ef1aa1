// Registers every command body of this build with the dispatcher. Each command group adds
// its own bodies; a command without one is declined like a name outside the table.
#include "commands/core_commands.h"
#include "commands/dispatcher.h"

#include "audio/core.h"
#include "base/log.h"
#include "commands/audio_devices.h"
#include "commands/auth.h"
#include "commands/recording_devices.h"
#include "commands/mic_monitoring_commands.h"
#include "commands/notification_commands.h"
#include "commands/permissions.h"
#include "commands/settings.h"
#include "commands/app_services.h"
#include "commands/window.h"
#include "setup/webview_recovery.h"

namespace app_lib {

std::shared_ptr<const Dispatcher> make_dispatcher() {
  auto dispatcher = std::make_shared<Dispatcher>();
  register_core_commands(*dispatcher);
  AuthHooks auth;
  auth.monitor = register_monitoring_commands(*dispatcher);
  register_permission_commands(*dispatcher);
  auth.read_mic_monitoring_enabled = [](const shell::AppHandle& app) {
    return settings::read_mic_monitoring_enabled(settings_store(app));
  };
  auth.save_autostart_preference = [](const shell::AppHandle& app, bool enabled) {
    auto saved = settings::write(settings_store(app), "autostart_enabled", enabled);
    if (!saved.ok()) {
      base::log::warn("app_lib::commands::auth", "Failed to save autostart preference: {}",
                      saved.error());
    }
  };
  register_auth_commands(*dispatcher, std::move(auth));
  register_audio_commands(*dispatcher, default_audio_host);
  register_pipeline_commands(*dispatcher, {});
  register_window_commands(*dispatcher);
  register_notification_panel_commands(*dispatcher);
  webview_recovery::register_webview_recovery_commands(*dispatcher);
  return dispatcher;
}

}  // namespace app_lib
