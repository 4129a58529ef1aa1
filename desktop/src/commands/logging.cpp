/*
 * Writes log lines sent by the pages, limiting how many pass per second and how long each one is.
 * A call is counted against the current second; over the limit it is only tallied, and the next
 * accepted call reports that tally before its own line. Dropped calls still answer null, so the
 * page cannot tell.
 */
#include "commands/logging.h"

#include "base/log.h"

namespace app_lib::logging {
namespace {

WebviewLogCounters& process_counters() {
  static WebviewLogCounters counters;
  return counters;
}

std::uint64_t whole_seconds(std::chrono::system_clock::time_point now) {
  auto since_epoch = now.time_since_epoch();
  // A clock before the epoch counts as second 0; casting the negative value to unsigned would wrap
  // to a huge number.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::string_view truncate_chars(std::string_view message) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < message.size(); ++i) {
    // A character starts at every byte that is not a UTF-8 continuation byte.
    if ((static_cast<unsigned char>(message[i]) & 0xC0) != 0x80) {
      // Here i is the first byte of character 2,001, so the cut keeps exactly 2,000 whole
      // characters.
      if (chars == kWebviewLogMaxChars) return message.substr(0, i);
      ++chars;
    }
  }
  return message;
}

CommandResult log_from_webview(std::string_view level, std::string_view message) {
  return log_from_webview(process_counters(), std::chrono::system_clock::now, level, message);
}

CommandResult log_from_webview(WebviewLogCounters& counters, const WallClock& clock,
                               std::string_view level, std::string_view message) {
  std::uint64_t second = whole_seconds(clock());
  if (counters.window_second.exchange(second) != second) counters.count.store(0);
  // fetch_add returns the count before this call: the 20th call sees 19 and passes, the 21st sees
  // 20 and is dropped.
  if (counters.count.fetch_add(1) >= kWebviewLogMaxPerSecond) {
    counters.suppressed.fetch_add(1);
    return nlohmann::json(nullptr);
  }
  std::uint32_t suppressed = counters.suppressed.exchange(0);
  if (suppressed != 0 && base::log::enabled(base::log::Level::warn)) {
    base::log::warn(kWebviewTarget, "(rate limit: suppressed {} webview log lines)", suppressed);
  }
  std::string_view text = truncate_chars(message);
  base::log::Level chosen = level == "error" ? base::log::Level::error : base::log::Level::warn;
  if (base::log::enabled(chosen)) {
    // Escaping comes after the cut, so the limit applies to the page's own characters, not to the
    // escapes.
    base::log::write(chosen, kWebviewTarget, base::log::escape_controls(text));
  }
  return nlohmann::json(nullptr);
}

}  // namespace app_lib::logging
