#include "commands/dispatcher.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

namespace app_lib {
namespace {

constexpr RunsOn U = RunsOn::ui_thread;
constexpr RunsOn T = RunsOn::task;
constexpr AppKey N = AppKey::none;
constexpr AppKey A = AppKey::app_handle;
constexpr AppKey L = AppKey::app;  // the locale commands take the handle as "app"

constexpr std::array<CommandSpec, 99> kCommands = {{
    {"log_from_webview", U, N, false, false},
    {"init_sentry_with_dsn", U, N, false, false},
    {"set_user_context", U, N, false, false},
    {"get_web_app_base_url", U, N, false, false},
    {"get_available_api_urls", T, N, false, false},
    {"get_current_api_url", T, N, false, false},
    {"set_api_url", T, A, false, false},
    {"set_color_theme", T, A, false, false},
    {"get_color_theme", T, A, false, false},
    {"set_overlay_enabled", T, A, true, false},
    {"get_overlay_enabled", T, A, false, false},
    {"set_ask_pellix_panel_restriction", T, A, true, false},
    {"get_effective_locale", T, L, false, false},
    {"set_user_locale", T, L, false, false},
    {"get_user_locale", T, L, false, false},
    {"get_system_locale", T, N, false, false},
    {"check_min_version", T, A, false, false},
    {"restart_after_update", T, A, false, false},
    {"request_desktop_auth", T, A, true, false},
    {"check_auth_status", T, A, true, false},
    {"open_browser", T, N, false, false},
    {"get_stored_auth", T, A, true, false},
    {"clear_auth", T, A, true, false},
    {"is_authenticated", T, A, true, false},
    {"has_autostart_been_enabled_for_user", T, A, true, false},
    {"handle_login_completion", T, A, true, false},
    {"handle_logout", T, A, true, false},
    {"start_mic_monitoring_if_authenticated", T, A, true, false},
    {"start_mic_monitoring_after_permissions", T, A, true, false},
    {"start_recording", T, A, true, false},
    {"stop_recording", T, A, true, false},
    {"pause_recording", T, N, true, false},
    {"resume_recording", T, N, true, false},
    {"is_recording", T, N, true, false},
    {"is_paused", T, N, true, false},
    {"discard_recording", T, A, true, false},
    {"reset_recording_state", T, A, true, false},
    {"switch_recording_devices", T, N, true, false},
    {"get_recording_state", T, N, true, false},
    {"get_mic_devices", T, N, false, false},
    {"get_default_mic_name", U, N, false, false},
    {"read_audio_file", T, N, false, false},
    {"start_mic_monitoring", T, A, true, false},
    {"stop_mic_monitoring", T, A, true, false},
    {"is_mic_monitoring_active", T, N, true, false},
    {"get_mic_usage_status", T, N, true, false},
    {"get_mic_monitoring_enabled", T, A, false, false},
    {"trigger_manual_mic_detection", T, N, true, false},
    {"handle_start_recording_from_notification", T, A, false, false},
    {"check_audio_permissions", T, N, false, false},
    {"check_microphone_permission", T, N, false, false},
    {"check_screen_capture_permission", T, N, false, false},
    {"trigger_audio_permission_request", T, N, false, false},
    {"trigger_microphone_permission_request", T, N, false, false},
    {"trigger_screen_capture_permission_request", T, N, false, false},
    {"open_microphone_settings", T, N, false, false},
    {"open_screen_capture_settings", T, N, false, false},
    {"get_current_window_label", T, N, false, true},
    {"is_main_window_focused", T, A, false, false},
    {"is_window_visible", T, A, false, false},
    {"hide_main_window", T, A, false, false},
    {"show_main_window", T, A, false, false},
    {"get_monitor_info", T, A, false, false},
    {"update_overlay_visibility", T, A, true, false},
    {"set_overlay_to_default_position", T, A, false, false},
    {"is_overlay_window_visible", T, A, false, false},
    {"hide_overlay_window", T, A, false, false},
    {"show_overlay_window", T, A, false, false},
    {"is_auto_start_enabled", T, A, false, false},
    {"enable_auto_start", T, A, false, false},
    {"disable_auto_start", T, A, false, false},
    {"store_chat_transfer", U, A, false, false},
    {"get_pending_chat_transfer", U, N, false, false},
    {"start_screenshot_capture", T, A, false, false},
    {"capture_context_screenshot", T, A, false, false},
    {"get_pending_screenshot", U, N, false, false},
    {"clear_pending_screenshot", U, N, false, false},
    {"get_focused_app", T, N, false, false},
    {"get_running_apps", T, N, false, false},
    {"get_app_icon", T, N, false, false},
    {"capture_app_context_by_pid", T, N, false, false},
    {"check_accessibility_permission", T, N, false, false},
    {"open_accessibility_settings", T, N, false, false},
    {"init_ask_pellix_panel", U, A, false, false},
    {"show_ask_pellix_panel", U, A, false, false},
    {"hide_ask_pellix_panel", U, A, false, false},
    {"toggle_ask_pellix_panel", U, A, false, false},
    {"close_ask_pellix_panel", U, A, false, false},
    {"is_ask_pellix_panel_visible", U, A, false, false},
    {"set_ask_pellix_panel_expanded", U, A, false, false},
    {"ask_pellix_panel_react_ready", U, N, false, false},
    {"init_notification_panel", U, A, false, false},
    {"show_notification_native", U, A, false, false},
    {"show_meeting_end_notification_native", U, A, false, false},
    {"close_notification_panel", U, A, false, false},
    {"test_notification_native", U, A, false, false},
    {"notification_react_ready", U, N, false, false},
    {"webview_liveness_pong", U, N, false, false},
    {"simulate_webview_death", U, A, false, false},
}};

// Runs the body and answers the invoke exactly once.
void run_command(const CommandSpec& spec, const CommandBody& body, const shell::AppHandle& app,
                 shell::Invoke& invoke) {
  std::shared_ptr<Container> container;
  if (spec.state) {
    container = app.try_state<Container>();
    if (!container) {
      invoke.responder.reject(shell::missing_state_text(spec.name, "container"));
      return;
    }
  }
  CommandResult result = base::Err(std::string());
  CommandCall call{app, invoke, container.get()};
  try {
    result = body(call);
  } catch (const std::exception& e) {
    result = base::Err(std::string(e.what()));
  } catch (...) {
    result = base::Err(std::string("command failed"));
  }
  if (call.withhold_answer && result.ok()) {
    // Kept until the process ends, so that the page's promise never settles.
    static std::mutex mutex;
    static std::vector<shell::Responder> withheld;
    std::lock_guard lock(mutex);
    withheld.push_back(std::move(invoke.responder));
    return;
  }
  if (result.ok()) {
    invoke.responder.resolve(std::move(result).value());
  } else {
    invoke.responder.reject(std::move(result).error());
  }
}

}  // namespace

const std::array<CommandSpec, 99>& command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

void Dispatcher::add(std::string_view name, CommandBody body) {
  if (!find_command(name) || bodies_.count(name)) {
    std::fprintf(stderr, "command body registered twice or outside the table: %.*s\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  bodies_.emplace(std::string(name), std::move(body));
}

bool Dispatcher::has_body(std::string_view name) const { return bodies_.count(name) > 0; }

bool Dispatcher::invoke_handler(const shell::AppHandle& app, shell::Invoke& invoke) const {
  const CommandSpec* spec = find_command(invoke.command);
  if (!spec) return false;
  auto it = bodies_.find(invoke.command);
  if (it == bodies_.end()) return false;  // not part of this build: declined like any other name
  const CommandBody& body = it->second;

  if (spec->runs == RunsOn::ui_thread) {
    run_command(*spec, body, app, invoke);
    return true;
  }
  auto moved = std::make_shared<shell::Invoke>(std::move(invoke));
  bool spawned =
      app.runtime().spawn([spec, body, app, moved] { run_command(*spec, body, app, *moved); });
  if (!spawned) moved->responder.reject("the runtime has shut down");
  return true;
}

}  // namespace app_lib
