// The sign-in commands: request_desktop_auth, check_auth_status, open_browser, get_stored_auth,
// clear_auth, is_authenticated, has_autostart_been_enabled_for_user, handle_login_completion,
// handle_logout, start_mic_monitoring_if_authenticated, start_mic_monitoring_after_permissions.
//
// The tray and the Ask panel are reached through the window services of the application
// handle (windows/window_services.h). What else these commands call in other subsystems (the
// microphone monitor, the settings and the autostart entry, the API base URL) comes in through
// AuthHooks: the monitor as a MicMonitorControl, the rest as plain functions, each with a
// default that does nothing (or the documented neutral answer), so that the commands stand
// before their neighbours do and tests can record the calls.
//
// Thread-safety: every body runs as a task on the runtime and may run at the same time as any
// other; the hooks must be callable from any thread. The state the bodies share lives in
// AuthService (see its header) and AppState's atomic flags.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_error.h"
#include "base/result.h"
#include "commands/command_result.h"
#include "container.h"
#include "platform/opener.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

inline constexpr const char* kAuthCommandsTarget = "app_lib::commands::auth";

// The microphone-use monitor, as the sign-in commands use it; the monitoring commands answer
// it (register_monitoring_commands), tests put in their own.
class MicMonitorControl {
 public:
  virtual ~MicMonitorControl() = default;
  // Starts the monitor (or finds it running) and stores mic_monitoring_enabled true. Error:
  // the page-facing text ("Failed to initialize microphone detection: {}"...).
  virtual base::Status<std::string> start(const shell::AppHandle& app, Container& c) = 0;
  // Takes the running monitor out of AppState and stops it; keeps the setting; never fails.
  virtual void stop(Container& c) = 0;
};

struct AuthHooks {
  // The monitor the gates start and the logout stops. Default (null): a start answers ok, a
  // stop does nothing.
  std::shared_ptr<MicMonitorControl> monitor;
  // The API base URL (no trailing "/"). Default: the Container's api_urls.
  std::function<std::string()> api_base_url;
  // The setting mic_monitoring_enabled; true when absent or unreadable. Default: true.
  std::function<bool(const shell::AppHandle&)> read_mic_monitoring_enabled;
  // Switches on the start at login ("--hidden"). Error: the facility's text. Default: the
  // managed shell::plugins::Autostart, or an error when none is managed.
  std::function<base::Status<std::string>(const shell::AppHandle&)> enable_autostart;
  // Stores the preference autostart_enabled; reports its own failures. Default: nothing.
  std::function<void(const shell::AppHandle&, bool)> save_autostart_preference;
  // Hands a checked URL to the desktop's default handler. Default: the Container's opener.
  std::function<base::Status<std::string>(const std::string& url)> open_url;
  // Whether this is a development build, which writes no autostart entry at a first sign-in.
  // Default: not one.
  std::function<bool()> development_build;
  // Tests: runs in handle_login_completion just before the signed-in flag is set.
  std::function<void()> before_signed_in_flag;
};

// The text of a URL that may be logged: cut before its first "?" or "#" (the query carries the
// one-time sign-in code). A URL with neither comes back whole.
std::string loggable_url(std::string_view url);

// The one safe way to show a URL in the user's browser, for open_browser and for links of
// other origins that the user follows in a window: only http, https and mailto URLs are
// handed on, to `opener` (the desktop's default handler in the program), never through a shell.
base::Status<std::string> open_in_browser(const std::string& url, platform::Opener& opener);

// The bodies, callable without the dispatcher. Each answers the command's JSON or error text.
CommandResult request_desktop_auth(const shell::AppHandle& app, Container& c, const AuthHooks& h);
CommandResult check_auth_status(const shell::AppHandle& app, Container& c, const AuthHooks& h);
// Only http, https and mailto URLs are opened (through h.open_url when set, else the
// Container's opener); others fail with "Failed to open browser: {}".
CommandResult open_browser(const std::string& url, Container* c, const AuthHooks& h);
CommandResult get_stored_auth(const shell::AppHandle& app, Container& c);
CommandResult clear_auth(const shell::AppHandle& app, Container& c, const AuthHooks& h);
CommandResult is_authenticated(const shell::AppHandle& app, Container& c);
CommandResult has_autostart_been_enabled_for_user(const shell::AppHandle& app, Container& c);
// Sets the signed-in flag only when a completed sign-in is stored and no sign-out came since the
// last completed sign-in; otherwise changes nothing.
CommandResult handle_login_completion(const shell::AppHandle& app, Container& c,
                                      const AuthHooks& h);
CommandResult handle_logout(const shell::AppHandle& app, Container& c, const AuthHooks& h);
CommandResult start_mic_monitoring_if_authenticated(const shell::AppHandle& app, Container& c,
                                                    const AuthHooks& h);
CommandResult start_mic_monitoring_after_permissions(const shell::AppHandle& app, Container& c,
                                                     const AuthHooks& h);

// Registers the eleven bodies with the dispatcher; they keep a copy of `hooks`.
void register_auth_commands(Dispatcher& dispatcher, AuthHooks hooks = {});

}  // namespace app_lib
