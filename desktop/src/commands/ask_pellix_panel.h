// The Ask panel commands: the panel-blocked rule in front of the panel service. While the panel
// is blocked (no Container, signed out, or restricted by the feature flag; each read at the
// moment of the test) showing, toggling and expanding answer success with one info line and
// leave the panel as it is; hiding, closing and collapsing always reach the service.
//
// Any thread: the bodies serve the UI-thread commands and the native callers (the close of
// "main", the tray, the shortcuts, the screenshot hand-off) alike.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

namespace commands::ask_pellix_panel {

inline constexpr const char* kTarget = "app_lib::commands::ask_pellix_panel";

// Whether the panel may not appear now.
bool is_blocked(const shell::AppHandle& app);

base::Status<std::string> show_ask_pellix_panel(const shell::AppHandle& app);
base::Status<std::string> toggle_ask_pellix_panel(const shell::AppHandle& app);
base::Status<std::string> set_ask_pellix_panel_expanded(const shell::AppHandle& app, bool expanded);
// Drops the pending screenshot, collapses (its error is dropped) and hides the panel.
base::Status<std::string> close_ask_pellix_panel(const shell::AppHandle& app);

// The screenshot side registers how the pending screenshot is emptied; until then a close has
// nothing to drop. Any thread.
void set_pending_screenshot_clearer(std::function<void()> clear);

}  // namespace commands::ask_pellix_panel

// Registers the eight panel commands.
void register_ask_panel_commands(Dispatcher& dispatcher);

}  // namespace app_lib
