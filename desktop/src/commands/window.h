// The commands of "main", the monitors and the overlay, and the overlay's visibility rule over
// the recording and the settings. The window operations they share with the rest of the window
// subsystem are in windows/window_operations.h, the placement math in windows/placement.h.
//
// Every function here may be called from any thread: window operations are carried out on the
// UI thread (at once there, otherwise awaited).
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"
#include "commands/command_result.h"
#include "container.h"
#include "key_value_store.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

namespace commands::window {

inline constexpr const char* kTarget = "app_lib::commands::window";

// The overlay rule: shown when overlay_enabled, a recording runs and "main" is not focused.
// Serialised: a refresh takes its readings and applies them under one lock, so the newest
// reading is the one that stays on screen.
base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app,
                                                     Container& container,
                                                     const StoreOpener& settings);

// Command bodies.
CommandResult get_current_window_label(const shell::Invoke& invoke);
CommandResult is_main_window_focused(const shell::AppHandle& app);
CommandResult is_window_visible(const shell::AppHandle& app);
CommandResult hide_main_window(const shell::AppHandle& app);
CommandResult show_main_window(const shell::AppHandle& app);
CommandResult get_monitor_info(const shell::AppHandle& app);
CommandResult is_overlay_window_visible(const shell::AppHandle& app);
CommandResult show_overlay_window(const shell::AppHandle& app, const StoreOpener& settings);
CommandResult hide_overlay_window(const shell::AppHandle& app, const StoreOpener& settings);

}  // namespace commands::window

// Registers the main-window and overlay commands.
void register_window_commands(Dispatcher& dispatcher);

}  // namespace app_lib
