// The tray icon, its menu in three layouts, its tooltip, what the items and a left click do,
// and the quit.
//
// The icon is the item "com.pellix.io" titled "Pellix", with the installed icon's name beside
// its image. Its tooltip says whether a recording runs and for how long (pauses left out, in
// whole minutes, refreshed at each new minute and at each change of the recording), and while
// a recording runs (paused or not) the icon asks for attention.
//
// The menu is plain data (shell::plugins::Menu) built in the task that asks for it; only its
// attaching runs on the UI thread, where the tray backend turns it into widgets. Updates are
// serialised: each one reads the sign-in and recording state and posts its menu under one
// lock, and the UI thread attaches posted menus in order, so the newest reading stays.
//
// The tray backend comes from managed state (TrayBackend, registered by build_app): the
// StatusNotifierItem or XEmbed icon in the program, a HeadlessTray in tests. The sign-in, the
// recording flag and the Ask panel's blocked rule come from the managed WindowsWiring
// (windows/windows_wiring.h); the window operations go through the window services.
//
// Quit: after the confirmation, a running recording is first finalized through the finalizer
// the recording service registered (windows/window_services.h), waiting at most
// kQuitFinalizeLimit, then the process ends with code 0 from a thread of its own. SIGTERM and
// SIGINT take the same path without the dialog (install_termination_signals).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_error.h"
#include "base/result.h"
#include "shell/app.h"
#include "shell/plugins/tray.h"
#include "windows/windows_wiring.h"

namespace app_lib::system_tray {

inline constexpr const char* kTarget = "app_lib::setup::system_tray";
inline constexpr const char* kTrayId = "com.pellix.io";
inline constexpr std::chrono::seconds kQuitFinalizeLimit{20};

// Makes the tray icon on the UI thread; managed by build_app.
struct TrayBackend {
  std::function<std::unique_ptr<shell::plugins::Tray>()> make;
};

class TooltipClock;

// The icon built at set-up, for the UI thread (and for tests), and the clock that refreshes its
// tooltip while a recording runs.
struct TrayIcon {
  std::shared_ptr<shell::plugins::Tray> tray;
  std::shared_ptr<TooltipClock> clock;
};

// The 64 x 64 PNG of the icon.
const std::vector<std::uint8_t>& tray_icon_png();

// The menu for a state; labels from `translate` (i18n::translate in the program).
shell::plugins::Menu tray_menu(bool signed_in, bool meeting_active,
                               const std::function<std::string(std::string_view)>& translate);

// The tooltip's text for a recording's state in `locale`: "Not recording", "Recording: 12 min",
// "Recording paused: 1 h 05 min".
std::string tray_tooltip(const RecordingClock& clock, std::string_view locale);

// Whether the stored sign-in record is complete; every failure counts as signed out.
bool stored_sign_in(const shell::AppHandle& app);

// Set-up: builds the icon with the signed-out-or-idle menu and attaches the icon's handlers.
// UI thread.
base::Status<AppError> build_system_tray(const shell::AppHandle& app);
// Rebuilds the menu and the tooltip from the current state and posts their attaching. Any
// thread.
base::Status<AppError> update_tray_menu(const shell::AppHandle& app);
// The tooltip and the attention state alone, from the current state. Any thread.
base::Status<AppError> update_tray_status(const shell::AppHandle& app);

// Handlers, on the UI thread.
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
void on_tray_click(const shell::AppHandle& app, const shell::plugins::TrayClick& click);

// The quit dialog's answer; confirmed ends the process (after finalizing a recording).
void on_quit_confirmed(const shell::AppHandle& app, bool confirmed);

// Finalizes a running recording (at most `limit`), flushes the log and ends the process with
// code 0 without running static destructors. Returns only under set_process_exit_for_testing.
void terminate_after_finalizing(const shell::AppHandle& app, std::chrono::milliseconds limit);

// How the process ends: std::_Exit by default; tests replace it to observe the code.
void set_process_exit_for_testing(std::function<void(int)> exit);

// SIGTERM and SIGINT end the program like a confirmed quit: their handler only writes to a
// pipe that a watcher thread of their own reads; the watcher finalizes, flushes the log and
// ends the process with code 0. No signal mask changes, so child processes inherit none.
void install_termination_signals();
// Hands the application to the watcher once it exists; a signal before that ends with code 0.
void set_termination_target(const shell::AppHandle& app);

}  // namespace app_lib::system_tray
