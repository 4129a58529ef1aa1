// The library entry `run` and `build_app`, which creates the Container, registers the
// plug-ins and hooks in their fixed order, builds the application context on an 8 MiB
// thread and builds the application. Everything here runs on the process's first thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app_error.h"
#include "base/log.h"
#include "base/result.h"
#include "setup/global_shortcuts.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/plugins/dialog.h"
#include "windows/system_tray.h"
#include "windows/window_services.h"
#include "windows/windows_wiring.h"

namespace app_lib {

inline constexpr const char* kAppBuilderTarget = "app_lib::setup::app_builder";

// Builds the application and runs its event loop until the process ends; returns only when
// building fails.
base::Status<AppError> run();

// Builds the application on `backend` (the GTK backend in the program, the headless one in
// tests). The only error is the shell's own, from the final build, as AppError::framework.
// `dialogs` serves the dialog plug-in (GTK dialogs in the program, scripted ones in tests);
// `tray` makes the tray icon on the UI thread (the desktop's tray in the program; without one,
// a HeadlessTray that tests can click). `shortcuts` makes the global-shortcut plug-in's backend
// on the UI thread (the X key grabs in the program; without one, HeadlessShortcuts).
base::Result<shell::App, AppError> build_app(std::unique_ptr<shell::Backend> backend,
                                             std::shared_ptr<shell::plugins::Dialogs> dialogs,
                                             system_tray::TrayBackend tray = {},
                                             global_shortcuts::ShortcutsFactory shortcuts = {});

// The logging settings: standard output and "pellix.log" in the log directory, Info and
// above; a file over 5,000,000 bytes at start is begun anew.
base::log::Settings log_settings();

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Ends the process with
// exit code 101 when the thread cannot be created or `build` fails inside it.
void run_on_context_thread(const std::function<void()>& build);

// The notification window and Ask panel services, built once per application into its managed
// state.
void manage_panel_services(shell::Builder& builder);
// What the tray and the windows' lifecycle read of the program, over the application's
// Container (looked up at each call); build_app manages it beside the Container.
std::shared_ptr<WindowsWiring> make_windows_wiring();
// The window services over the application's panel services, the tray, the overlay rule and
// the panel's blocked rule. During set-up, after manage_panel_services.
std::shared_ptr<WindowServices> make_window_services(const shell::AppHandle& app);

// The tray menu item a launch asks for through the launcher's desktop actions: "--open" is
// "show", "--quit" is "quit" (options before a "--" only; args[0] is the program).
std::optional<std::string> launcher_action(const std::vector<std::string>& args);

// Called by the single-instance plug-in when the program is launched again: a launcher action
// runs its tray menu item (the same code as the tray's, Quit with its confirmation); any other
// launch brings "main" forward (show, unminimise, focus; each failure ignored) and logs it.
void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace app_lib
