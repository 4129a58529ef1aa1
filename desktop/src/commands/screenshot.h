// The screenshot commands and the pending screenshot.
//
// The pending screenshot is one slot per application holding the path of the last screenshot
// handed to the Ask panel, until a page takes it (get_pending_screenshot), it is cleared, or the
// panel is closed. A page is given the path only while it names a regular file inside the
// screenshots folder (both resolved, symbolic links followed first); any other value is dropped
// with a warning and answered as null.
//
// Commands: get_pending_screenshot and clear_pending_screenshot (UI thread);
// start_screenshot_capture and capture_context_screenshot ("pid", optional) run the capture on
// the blocking pool. Thread-safe.
#pragma once

#include <optional>
#include <string>

#include "commands/command_result.h"

namespace shell {
class AppHandle;
}

namespace app_lib {
class Dispatcher;

namespace screenshot {

inline constexpr const char* kTarget = "app_lib::commands::screenshot";

// The slot: take (empties it), set (replaces), clear.
std::optional<std::string> get_pending_screenshot(const shell::AppHandle& app);
void set_pending_screenshot(const shell::AppHandle& app, std::string path);
void clear_pending_screenshot(const shell::AppHandle& app);

// The command bodies.
CommandResult get_pending_screenshot_command(const shell::AppHandle& app);
CommandResult start_screenshot_capture(const shell::AppHandle& app);
CommandResult capture_context_screenshot(const shell::AppHandle& app,
                                         std::optional<std::uint32_t> pid);

}  // namespace screenshot

// start_screenshot_capture, capture_context_screenshot, get_pending_screenshot,
// clear_pending_screenshot, and the six context-capture commands.
void register_screenshot_commands(Dispatcher& dispatcher);

}  // namespace app_lib
