// The operations on "main" and the overlay that the commands and the window services share:
// surfacing "main", the focus test and the overlay's default placement (windows/placement.h
// holds the math).
//
// Every function here may be called from any thread: window operations are carried out on the
// UI thread (at once there, otherwise awaited).
#pragma once

#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib::windows {

// The log target of these lines (they began among the window commands).
inline constexpr const char* kTarget = "app_lib::commands::window";
inline constexpr const char* kMainWindowShownEvent = "main-window-shown";

// Shows and focuses "main", then emits "main-window-shown" (an emit failure is only logged).
base::Status<std::string> surface_main_window(const shell::AppHandle& app);
// False when "main" does not exist.
base::Result<bool, std::string> check_main_window_focused(const shell::AppHandle& app);
base::Status<std::string> apply_overlay_default_position(const shell::AppHandle& app);

}  // namespace app_lib::windows
