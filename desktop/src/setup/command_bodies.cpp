// Registers every command body of this build with the dispatcher. Each command group adds
// its own bodies; a command without one is declined like a name outside the table.
#include "commands/core_commands.h"
#include "commands/dispatcher.h"

#include "base/log.h"
#include "commands/auth.h"
#include "commands/settings.h"
#include "commands/autostart.h"
#include "commands/screenshot.h"
#include "commands/app_services.h"
#include "commands/window.h"
#include "setup/webview_recovery.h"

namespace app_lib {

std::shared_ptr<const Dispatcher> make_dispatcher() {
  auto dispatcher = std::make_shared<Dispatcher>();
  register_core_commands(*dispatcher);
  AuthHooks auth;
  auth.read_mic_monitoring_enabled = [](const shell::AppHandle& app) {
    return settings::read_mic_monitoring_enabled(settings_store(app));
  };
  auth.save_autostart_preference = [](const shell::AppHandle& app, bool enabled) {
    window::save_autostart_preference(app, enabled);
  };
  register_auth_commands(*dispatcher, std::move(auth));
  register_autostart_commands(*dispatcher);
  register_screenshot_commands(*dispatcher);
  register_window_commands(*dispatcher);
  webview_recovery::register_webview_recovery_commands(*dispatcher);
  return dispatcher;
}

}  // namespace app_lib
