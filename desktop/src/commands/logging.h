// Logging from the pages: log_from_webview writes a page's line into the program's log under
// the target "webview", at most 20 lines per wall-clock second, each cut to its first 2,000
// characters.
//
// The rate limit's counters are process-wide atomics updated without a lock; the command runs
// on the UI thread, so calls come one after another, but any thread may call it safely.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "commands/command_result.h"

namespace app_lib::logging {

inline constexpr std::uint32_t kWebviewLogMaxPerSecond = 20;
inline constexpr std::size_t kWebviewLogMaxChars = 2000;
inline constexpr std::string_view kWebviewTarget = "webview";

// The counters of the rate limit: the current one-second window (whole seconds since the
// epoch, 0 before it), the calls seen in it (dropped ones included) and the lines dropped
// since the last accepted one.
struct WebviewLogCounters {
  std::atomic<std::uint64_t> window_second{0};
  std::atomic<std::uint32_t> count{0};
  std::atomic<std::uint32_t> suppressed{0};
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The leading part of `message` of at most 2,000 characters (Unicode scalar values), as a view
// of it; a character is never split. Precondition: `message` is UTF-8.
std::string_view truncate_chars(std::string_view message);

// The command body, with the process-wide counters and the system clock. Answers null.
CommandResult log_from_webview(std::string_view level, std::string_view message);

// The same with given counters and clock (tests drive the clock).
CommandResult log_from_webview(WebviewLogCounters& counters, const WallClock& clock,
                               std::string_view level, std::string_view message);

}  // namespace app_lib::logging
