// The set-up step: runs once on the UI thread when the shell's loop is ready (windows exist,
// plug-ins active), before the ready event. It fixes the translation locale, wires the
// deep-link listener, puts the windows into their start state, starts the API URL resolution,
// builds the tray, checks autostart, starts the start-up version check, registers the
// notification listeners and the global shortcuts — in that order.
//
// Each step's callee belongs to its own module and reaches set-up through SetupSteps; an empty
// step is one this build does not have and is passed over.
#pragma once

#include <functional>
#include <string>

#include "app_error.h"
#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

struct SetupSteps {
  // Before anything else, once this is the only instance: our temporary files a crash left.
  std::function<void(const shell::AppHandle&)> remove_stale_temp_files;
  // 2. Translations from the operating system's locale; cannot fail.
  std::function<void()> init_translations;
  // 4. The effective locale code, or an error text. Runs on a temporary runtime while the UI
  //    thread waits, so it must not need the UI thread.
  std::function<base::Result<std::string, std::string>(const shell::AppHandle&)> effective_locale;
  std::function<void(const std::string&)> set_locale;
  // 6. The current translation locale.
  std::function<std::string()> current_locale;
  // 7. Routes opened deep links to their handler from now on.
  std::function<void(const shell::AppHandle&)> register_deep_link_listener;
  // 8. Windows into their start state; an error ends set-up.
  std::function<base::Status<AppError>(const shell::AppHandle&)> init_windows;
  // 9. Starts the API URL resolution in the background; not waited for.
  std::function<void(const shell::AppHandle&)> resolve_api_urls;
  // 10. The tray; an error ends set-up.
  std::function<base::Status<AppError>(const shell::AppHandle&)> build_tray;
  // 11. The tray menu's click handler.
  std::function<void(const shell::AppHandle&)> register_tray_menu_handler;
  // 12. Stored autostart preference against the desktop's entry; handles its own failures.
  std::function<void(const shell::AppHandle&)> verify_autostart;
  // 13. Starts the start-up version and update check in the background.
  std::function<void(const shell::AppHandle&)> check_on_startup;
  // 14. Native listeners of the notification events.
  std::function<void(const shell::AppHandle&)> setup_notification_listeners;
  // 15. The global shortcuts; an error (adding the plug-in failed) ends set-up.
  std::function<base::Status<std::string>(const shell::AppHandle&)> setup_global_shortcuts;
};

// Runs the sixteen steps. Returns the error's display text when a step that may end set-up
// fails; the steps after it do not run.
base::Status<std::string> setup_app(const shell::AppHandle& app, const SetupSteps& steps);

}  // namespace app_lib
