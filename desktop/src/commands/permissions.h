// The permission commands of the pages' permission guide. Recording needs no permission from
// the operating system here, so the checks answer true and the requests do nothing; the two
// settings commands open the desktop's settings with the first known tool found on PATH,
// started by its absolute path with a fixed argument vector (no shell), its exit reaped.
//
// Logs under "app_lib::commands::permissions", one info line per call.
// Thread-safety: the commands hold no state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/command_result.h"

namespace app_lib {

class Dispatcher;

inline constexpr const char* kPermissionsTarget = "app_lib::commands::permissions";

// A settings tool: its program name (looked up on PATH) and its fixed arguments.
struct SettingsTool {
  std::string program;
  std::vector<std::string> args;
};

// The tools tried in order for the microphone settings and for the screen-capture settings.
const std::vector<SettingsTool>& microphone_settings_tools();
const std::vector<SettingsTool>& screen_capture_settings_tools();

// Starts the first tool of `tools` that is found on PATH. Error: "Failed to open settings: {}".
CommandResult open_settings_with(const std::vector<SettingsTool>& tools);

void register_permission_commands(Dispatcher& dispatcher);

}  // namespace app_lib
