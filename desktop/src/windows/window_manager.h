// The windows' lifecycle: their start state, the close and focus handling of "main", and the
// run events (an exit request without a code keeps the program in the tray).
//
// init_windows, on_window_event and on_run_event run on the UI thread and wait for nothing:
// their follow-up work is spawned on the runtime. The panel's blocked rule, the page probe and
// the version re-check come from the managed WindowsWiring (windows/windows_wiring.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app_error.h"
#include "base/result.h"
#include "platform/resume_watcher.h"
#include "shell/app.h"
#include "windows/windows_wiring.h"

namespace app_lib::window_manager {

inline constexpr const char* kTarget = "app_lib::setup::window_manager";
inline constexpr std::int64_t kFocusRecheckIntervalSecs = 1800;

// Whether the start is hidden: some argument is exactly "--hidden".
bool is_hidden_start(const std::vector<std::string>& args);
// The process's own command line (/proc/self/cmdline), the program path first.
std::vector<std::string> process_arguments();

// Set-up step: hides the three secondary windows (placing the overlay in the background), gives
// them their titles in the current translation locale, and shows and focuses "main" unless `args`
// ask for a hidden start. Never fails.
base::Status<AppError> init_windows(const shell::AppHandle& app,
                                    const std::vector<std::string>& args);

// The window-event handler of every window; acts on "main" only.
void on_window_event(const shell::Window& window, shell::WindowEvent& event);
// The focus task of "main": overlay refresh; on a gain the page probe and, at most every 30
// minutes, the minimum-version re-check (`recheck`).
void on_main_window_focus(const shell::AppHandle& app, bool focused,
                          const std::function<void()>& recheck);

// A failed re-check of the focus task: an error line, or an information line where the check
// did not reach the back end (the start-up check warns of that once per start).
void log_focus_recheck_failure(const RecheckFailure& failure);

// The run-event handler. A resume of the system spawns `run_webview_recovery`.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);
// The resume task: the liveness probe of "main"'s page (WindowsWiring::probe_page).
void run_webview_recovery(const shell::AppHandle& app);

// Watches the system's wake-ups with a watcher from `make` and raises the application's resumed
// run event for each. The watcher stops with the application (it is managed state; it holds the
// application only weakly). When none can be made, a warning and no resumed events.
void watch_resumes(const shell::AppHandle& app, const platform::ResumeWatcherFactory& make);

// Tests: the wall clock in whole seconds and the last re-check time.
void set_wall_clock_for_testing(std::function<std::int64_t()> now);
void reset_focus_recheck_for_testing();

}  // namespace app_lib::window_manager
