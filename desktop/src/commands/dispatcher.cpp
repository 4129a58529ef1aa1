/*
 * Looks up a page's command by name, runs its registered body on the right thread and sends the
 * answer. invoke_handler finds the table row and the body, then calls run_command directly or from
 * a spawned task. run_command supplies the Container where the row asks for it, turns exceptions
 * into rejections and picks how to answer. Bodies must be registered before calls arrive, because
 * the map is read without a lock.
 */
#include "commands/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace app_lib {
namespace {

// Short names keep each table row on one line. Changing a row from U to T moves its body off the
// UI thread, so the body must then cope with running beside other commands.
constexpr RunsOn U = RunsOn::ui_thread;
constexpr RunsOn T = RunsOn::task;
constexpr AppKey N = AppKey::none;
constexpr AppKey A = AppKey::app_handle;
constexpr AppKey L = AppKey::app;  // the locale commands take the handle as "app"

// One row too many fails to compile, but one too few does not: the array is then padded with a
// spec whose name is empty. Adding or removing a command therefore means changing the 100 here, in
// command_table and in the header together.
constexpr std::array<CommandSpec, 100> kCommands = {{
    {.name = "log_from_webview", .runs = U, .app = N},
    {.name = "init_sentry_with_dsn", .runs = U, .app = N},
    {.name = "set_user_context", .runs = U, .app = N},
    {.name = "get_web_app_base_url", .runs = U, .app = N},
    {.name = "get_available_api_urls", .runs = T, .app = N},
    {.name = "get_current_api_url", .runs = T, .app = N},
    {.name = "set_api_url", .runs = T, .app = A},
    {.name = "set_color_theme", .runs = T, .app = A},
    {.name = "get_color_theme", .runs = T, .app = A},
    {.name = "set_overlay_enabled", .runs = T, .app = A, .state = true},
    {.name = "get_overlay_enabled", .runs = T, .app = A},
    {.name = "set_ask_pellix_panel_restriction", .runs = T, .app = A, .state = true},
    {.name = "get_effective_locale", .runs = T, .app = L},
    {.name = "set_user_locale", .runs = T, .app = L},
    {.name = "get_user_locale", .runs = T, .app = L},
    {.name = "get_system_locale", .runs = T, .app = N},
    {.name = "check_min_version", .runs = T, .app = A},
    {.name = "restart_after_update", .runs = T, .app = A},
    {.name = "request_desktop_auth", .runs = T, .app = A, .state = true},
    {.name = "check_auth_status", .runs = T, .app = A, .state = true},
    {.name = "open_browser", .runs = T, .app = N},
    {.name = "get_stored_auth", .runs = T, .app = A, .state = true},
    {.name = "clear_auth", .runs = T, .app = A, .state = true},
    {.name = "is_authenticated", .runs = T, .app = A, .state = true},
    {.name = "has_autostart_been_enabled_for_user", .runs = T, .app = A, .state = true},
    {.name = "handle_login_completion", .runs = T, .app = A, .state = true},
    {.name = "handle_logout", .runs = T, .app = A, .state = true},
    {.name = "start_mic_monitoring_if_authenticated", .runs = T, .app = A, .state = true},
    {.name = "start_mic_monitoring_after_permissions", .runs = T, .app = A, .state = true},
    {.name = "start_recording", .runs = T, .app = A, .state = true},
    {.name = "stop_recording", .runs = T, .app = A, .state = true},
    {.name = "pause_recording", .runs = T, .app = N, .state = true},
    {.name = "resume_recording", .runs = T, .app = N, .state = true},
    {.name = "is_recording", .runs = U, .app = N, .state = true},
    {.name = "is_paused", .runs = U, .app = N, .state = true},
    {.name = "discard_recording", .runs = T, .app = A, .state = true},
    {.name = "reset_recording_state", .runs = T, .app = A, .state = true},
    {.name = "switch_recording_devices", .runs = T, .app = N, .state = true},
    {.name = "get_recording_state", .runs = T, .app = N, .state = true},
    {.name = "get_mic_devices", .runs = T, .app = N},
    {.name = "get_default_mic_name", .runs = U, .app = N},
    {.name = "read_audio_file", .runs = T, .app = N},
    {.name = "start_mic_monitoring", .runs = T, .app = A, .state = true},
    {.name = "stop_mic_monitoring", .runs = T, .app = A, .state = true},
    {.name = "is_mic_monitoring_active", .runs = T, .app = N, .state = true},
    {.name = "get_mic_usage_status", .runs = T, .app = N, .state = true},
    {.name = "get_mic_monitoring_enabled", .runs = T, .app = A},
    {.name = "trigger_manual_mic_detection", .runs = T, .app = N, .state = true},
    {.name = "handle_start_recording_from_notification", .runs = T, .app = A},
    {.name = "check_audio_permissions", .runs = T, .app = N},
    {.name = "check_microphone_permission", .runs = T, .app = N},
    {.name = "check_screen_capture_permission", .runs = T, .app = N},
    {.name = "trigger_audio_permission_request", .runs = T, .app = N},
    {.name = "trigger_microphone_permission_request", .runs = T, .app = N},
    {.name = "trigger_screen_capture_permission_request", .runs = T, .app = N},
    {.name = "open_microphone_settings", .runs = T, .app = N},
    {.name = "open_screen_capture_settings", .runs = T, .app = N},
    {.name = "get_current_window_label", .runs = T, .app = N, .window = true},
    {.name = "is_main_window_focused", .runs = T, .app = A},
    {.name = "is_window_visible", .runs = T, .app = A},
    {.name = "hide_main_window", .runs = T, .app = A},
    {.name = "show_main_window", .runs = T, .app = A},
    {.name = "get_monitor_info", .runs = T, .app = A},
    {.name = "update_overlay_visibility", .runs = T, .app = A, .state = true},
    {.name = "set_overlay_to_default_position", .runs = T, .app = A},
    {.name = "is_overlay_window_visible", .runs = T, .app = A},
    {.name = "hide_overlay_window", .runs = T, .app = A},
    {.name = "show_overlay_window", .runs = T, .app = A},
    {.name = "is_auto_start_enabled", .runs = T, .app = A},
    {.name = "enable_auto_start", .runs = T, .app = A},
    {.name = "disable_auto_start", .runs = T, .app = A},
    {.name = "store_chat_transfer", .runs = U, .app = A},
    {.name = "get_pending_chat_transfer", .runs = U, .app = N},
    {.name = "start_screenshot_capture", .runs = T, .app = A},
    {.name = "capture_context_screenshot", .runs = T, .app = A},
    {.name = "get_pending_screenshot", .runs = U, .app = N},
    {.name = "clear_pending_screenshot", .runs = U, .app = N},
    {.name = "get_focused_app", .runs = T, .app = N},
    {.name = "get_running_apps", .runs = T, .app = N},
    {.name = "get_app_icon", .runs = T, .app = N},
    {.name = "capture_app_context_by_pid", .runs = T, .app = N},
    {.name = "check_accessibility_permission", .runs = T, .app = N},
    {.name = "open_accessibility_settings", .runs = T, .app = N},
    {.name = "init_ask_pellix_panel", .runs = U, .app = A},
    {.name = "show_ask_pellix_panel", .runs = U, .app = A},
    {.name = "hide_ask_pellix_panel", .runs = U, .app = A},
    {.name = "toggle_ask_pellix_panel", .runs = U, .app = A},
    {.name = "close_ask_pellix_panel", .runs = U, .app = A},
    {.name = "is_ask_pellix_panel_visible", .runs = U, .app = A},
    {.name = "set_ask_pellix_panel_expanded", .runs = U, .app = A},
    {.name = "ask_pellix_panel_react_ready", .runs = U, .app = N},
    {.name = "init_notification_panel", .runs = U, .app = A},
    {.name = "show_notification_native", .runs = U, .app = A},
    {.name = "show_meeting_end_notification_native", .runs = U, .app = A},
    {.name = "close_notification_panel", .runs = U, .app = A},
    {.name = "test_notification_native", .runs = U, .app = A},
    {.name = "notification_react_ready", .runs = U, .app = N},
    {.name = "webview_liveness_pong", .runs = U, .app = N},
    {.name = "simulate_webview_death", .runs = U, .app = A},
    {.name = "get_global_shortcuts_status", .runs = U, .app = A},
}};

// Runs the body and answers the invoke exactly once.
void run_command(const CommandSpec& spec, const CommandBody& body, const shell::AppHandle& app,
                 shell::Invoke& invoke) {
  // Shares ownership for the whole run, because the call below carries only the raw pointer. It
  // stays null for rows without `state`, so their bodies must not use call.container.
  std::shared_ptr<Container> container;
  if (spec.state) {
    container = app.try_state<Container>();
    if (!container) {
      // The body has not run at this point, so a missing Container leaves no half-done work
      // behind.
      invoke.responder.reject(shell::missing_state_text(spec.name, "container"));
      return;
    }
  }
  // A starting value only: either the body's result or one of the handlers below replaces it
  // before it is read.
  CommandResult result = base::Err(std::string());
  CommandCall call{app, invoke, container.get(), false, std::nullopt};
  // Covers only the body. For a task command this keeps the exception from leaving the spawned job
  // with the page still waiting for an answer.
  try {
    result = body(call);
  } catch (const std::exception& e) {
    result = base::Err(std::string(e.what()));
  } catch (...) {
    result = base::Err(std::string("command failed"));
  }
  // A body that asks to withhold but returns an error is still answered, so the page learns of the
  // failure.
  if (call.withhold_answer && result.ok()) {
    // Kept until the process ends, so that the page's promise never settles.
    static std::mutex mutex;
    // Moving the responder here keeps it alive after the invoke is destroyed. The lock is needed
    // because several task commands may get here at the same time.
    static std::vector<shell::Responder> withheld;
    std::lock_guard lock(mutex);
    withheld.push_back(std::move(invoke.responder));
    return;
  }
  // Checked after success, so an error wins even if the body had already set an ordered answer.
  // The body's plain value is dropped in this case.
  if (result.ok() && call.ordered_answer) {
    invoke.responder.resolve_in_order(std::move(*call.ordered_answer));
  } else if (result.ok()) {
    invoke.responder.resolve(std::move(result).value());
  } else {
    invoke.responder.reject(std::move(result).error());
  }
}

}  // namespace

const std::array<CommandSpec, 100>& command_table() { return kCommands; }

// Walks the table from the start and compares whole names, case included: "Open_Browser" does not
// match "open_browser". The returned pointer refers to static storage and stays valid for the
// program's life, so a spawned task may hold it.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void Dispatcher::add(std::string_view name, CommandBody body) {
  // Two separate mistakes end here: a name with no table row, which could never be reached through
  // invoke_handler, and a second body, which emplace would otherwise silently ignore.
  if (!find_command(name) || bodies_.count(name)) {
    // A string_view need not end in a zero byte, so the length is passed along with the pointer.
    std::fprintf(stderr, "command body registered twice or outside the table: %.*s\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // The map stores its own copy of the name, so the caller's view need not outlive this call.
  bodies_.emplace(std::string(name), std::move(body));
}

// Also false for a name outside the table, since add never lets one in.
bool Dispatcher::has_body(std::string_view name) const { return bodies_.count(name) > 0; }

// The return value says who answers: true means the call was taken here, false leaves the invoke
// untouched for the shell.
bool Dispatcher::invoke_handler(const shell::AppHandle& app, shell::Invoke& invoke) const {
  const CommandSpec* spec = find_command(invoke.command);
  if (!spec) return false;
  auto it = bodies_.find(invoke.command);
  if (it == bodies_.end()) return false;  // not part of this build: declined like any other name
  // Only a reference, which is enough for the direct call below; the spawned lambda captures its
  // own copy of the body.
  const CommandBody& body = it->second;

  // Blocks the UI thread until the body returns, so slow work belongs in a task row.
  if (spec->runs == RunsOn::ui_thread) {
    run_command(*spec, body, app, invoke);
    return true;
  }
  // Shared ownership lets the invoke outlive this function inside the task and still be reached
  // here if spawning fails. After the move the caller's `invoke` must not be used for an answer,
  // so from here on the function returns true.
  auto moved = std::make_shared<shell::Invoke>(std::move(invoke));
  bool spawned =
      app.runtime().spawn([spec, body, app, moved] { run_command(*spec, body, app, *moved); });
  // The task will not run in this case, so this is the call's only answer.
  if (!spawned) moved->responder.reject("the runtime has shut down");
  return true;
}

}  // namespace app_lib
