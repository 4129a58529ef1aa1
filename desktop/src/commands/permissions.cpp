/*
 * Answers the pages' permission questions with fixed results and opens the desktop's settings
 * tools. The checks and requests only log a line and answer true or null. The two settings
 * commands each pass an ordered list of tools to open_settings_with, which starts the first one
 * installed and does not wait for it to finish.
 */
#include "commands/permissions.h"

#include <glib.h>

#include "base/log.h"
#include "commands/dispatcher.h"

namespace app_lib {
namespace {

namespace log = base::log;
constexpr const char* kTarget = kPermissionsTarget;

CommandResult answer_true(const char* line) {
  log::info(kTarget, "{}", line);
  return nlohmann::json(true);
}

CommandResult answer_null(const char* line) {
  log::info(kTarget, "{}", line);
  return unit();
}

}  // namespace

const std::vector<SettingsTool>& microphone_settings_tools() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order is the order of preference.
  static const std::vector<SettingsTool> tools = {
      {"gnome-control-center", {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}},
      {"pavucontrol", {"--tab=4"}},
  };
  return tools;
}

const std::vector<SettingsTool>& screen_capture_settings_tools() {
  static const std::vector<SettingsTool> tools = {
      {"gnome-control-center", {"privacy"}},
      {"systemsettings", {}},
  };
  return tools;
}

CommandResult open_settings_with(const std::vector<SettingsTool>& tools) {
  // Collects the names not found, for the final error: "gnome-control-center, systemsettings" when
  // both screen-capture tools are absent.
  std::string tried;
  for (const auto& tool : tools) {
    gchar* found = g_find_program_in_path(tool.program.c_str());
    if (!found) {
      tried += (tried.empty() ? "" : ", ") + tool.program;
      continue;
    }
    // GLib allocated the found path, so it must be freed with g_free. Copying it first lets that
    // happen here, before any return, and gives a writable buffer for argv.
    std::string path(found);
    g_free(found);
    std::vector<gchar*> argv;
    argv.push_back(path.data());
    // g_spawn_async takes non-const strings, while the tool list is const and shared, so the
    // arguments are copied. The copy must outlive argv, which only points into it.
    std::vector<std::string> args = tool.args;
    for (auto& a : args) argv.push_back(a.data());
    // The null marks the end of the vector for GLib. For pavucontrol, argv is its full path,
    // "--tab=4", null.
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the child itself; the program is started by
    // its absolute path and searches nothing.
    const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr,
                                      nullptr, nullptr, &error);
    // A tool that is found but cannot be started ends the search with an error; only a missing
    // tool leads on to the next.
    if (!ok) {
      std::string text = error && error->message ? error->message : "unknown error";
      if (error) g_error_free(error);
      return base::Err("Failed to open settings: " + text);
    }
    // Success means the tool was started; its exit status is not looked at.
    return unit();
  }
  // Reached only when no listed tool is on PATH.
  return base::Err("Failed to open settings: no settings tool found (tried " + tried + ")");
}

void register_permission_commands(Dispatcher& dispatcher) {
  dispatcher.add("check_audio_permissions", [](const CommandCall&) {
    return answer_true(
        "🔊 [PERMISSION CHECK] Linux detected — skipping (no OS permission required)");
  });
  dispatcher.add("check_microphone_permission", [](const CommandCall&) {
    return answer_true(
        "🎤 [MIC PERMISSION CHECK] Linux detected — skipping (no OS permission required)");
  });
  dispatcher.add("check_screen_capture_permission", [](const CommandCall&) {
    return answer_true(
        "🖥️ [SCREEN PERMISSION CHECK] Linux detected — skipping (no OS permission "
        "required)");
  });
  dispatcher.add("trigger_microphone_permission_request", [](const CommandCall&) {
    return answer_null("🎤 [MIC PERMISSION] Linux detected — no permission request needed");
  });
  dispatcher.add("trigger_screen_capture_permission_request", [](const CommandCall&) {
    return answer_null(
        "🖥️ [SCREEN PERMISSION] Linux detected — no permission request needed");
  });
  dispatcher.add("trigger_audio_permission_request", [](const CommandCall&) {
    return answer_null("🔊 [AUDIO PERMISSION] Linux detected — no permission request needed");
  });
  dispatcher.add("open_microphone_settings", [](const CommandCall&) {
    // Logged before the attempt, so the line appears even when no tool can be opened.
    log::info(kTarget, "🎤 [SETTINGS] Opening microphone system settings");
    return open_settings_with(microphone_settings_tools());
  });
  dispatcher.add("open_screen_capture_settings", [](const CommandCall&) {
    log::info(kTarget, "🖥️ [SETTINGS] Opening screen capture system settings");
    return open_settings_with(screen_capture_settings_tools());
  });
}

}  // namespace app_lib
