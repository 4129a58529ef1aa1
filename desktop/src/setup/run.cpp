// `run` on the real windowing backend; part of the executable only, so that pellix_core and
// its tests do not need a display.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_config.h"
#include "base/log.h"
#include "container.h"
#include "services/app_state.h"
#include "services/mic_monitor_service.h"
#include "setup/app_builder.h"
#include "setup/data_dirs.h"
#include "setup/global_shortcuts.h"
#include "shell/gtk.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/plugins/tray.h"
#include "windows/system_tray.h"
#include "windows/window_manager.h"

namespace app_lib {

base::Status<AppError> run() {
  // Before any other thread exists, so that every thread leaves the two signals to the watcher.
  system_tray::install_termination_signals();
  // X11 (through Xwayland in a Wayland session) places, stacks and keeps the focus off the
  // floating windows as they ask; Wayland where there is no X server.
  shell::gtk::prefer_x11_display();
  // Without its data folder the program can keep nothing it records: it says so where the user
  // looks (a start from the menu has no terminal) and does not start.
  const auto data = shell::AppPaths::for_identifier(std::string(config::kBundleIdentifier)).data;
  if (auto usable = check_data_folder(data); !usable.ok()) {
    const std::string text =
        fmt::format("{} cannot start. {}", config::kProductName, usable.error());
    std::fprintf(stderr, "%s\n", text.c_str());
    // The log file lives in that folder: the failed start is logged to standard output only.
    base::log::Settings to_stdout;
    to_stdout.level = base::log::Level::info;
    (void)base::log::init(to_stdout);
    if (!shell::gtk::show_start_failure(std::string(config::kProductName), text)) {
      std::fprintf(stderr, "(no display to show it on)\n");
    }
    return base::Err(AppError::configuration(usable.error()));
  }
  auto app = build_app(shell::gtk::make_backend(), shell::plugins::make_gtk_dialogs(),
                       {[] { return shell::plugins::make_gtk_tray(system_tray::kTrayId); }}, [] {
                         return std::shared_ptr<shell::plugins::GlobalShortcuts>(
                             global_shortcuts::make_desktop_shortcuts());
                       });
  if (!app.ok()) return base::Err(std::move(app).error());
  window_manager::watch_resumes(app->handle(), [](platform::ResumeCallback on_resumed) {
    return platform::watch_logind_resume(std::move(on_resumed));
  });
  int code = app->run(window_manager::on_run_event);
  // The monitor's loop thread must not outlive the process's statics: end and join it first.
  if (auto container = app->handle().try_state<Container>()) {
    std::shared_ptr<MicMonitorService> monitor =
        std::move(*container->app_state->mic_monitor->write());
    if (monitor) monitor->stop_quietly();
  }
  // The loop has ended the program's life: leave with its code.
  base::log::flush();
  std::exit(code);
}

}  // namespace app_lib
