/*
 * Turns an environment variable's text into the delay before an automatic pause, and a delay into
 * log text. The parser takes the value as an argument, so its rules do not depend on the
 * environment.
 */
#include "services/recording_service/auto_pause_override.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "base/utf8.h"

namespace app_lib::recording_service {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

}  // namespace

std::chrono::seconds parse_auto_pause_secs(const std::optional<std::string>& value) {
  const std::chrono::seconds fallback{120};
  if (!value) return fallback;
  // Decoded first because white space such as U+00A0 takes several bytes in UTF-8. For example, "
  // +90 " is trimmed to "+90", loses its sign and gives 90 s.
  const auto decoded = base::decode_utf8(*value);
  if (!decoded) return fallback;
  const std::u32string& text = *decoded;
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  if (begin < end && text[begin] == U'+') ++begin;
  if (begin == end) return fallback;
  std::uint64_t count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return fallback;
    const std::uint64_t digit = c - U'0';
    // Tests before multiplying, so count never wraps. With count at 1844674407370955161, a digit 5
    // reaches exactly the 64-bit maximum and passes, while a 6 gives the fallback.
    if (count > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    count = count * 10 + digit;
  }
  // std::chrono::seconds holds at least 63 bits; larger counts saturate at its maximum.
  using Rep = std::chrono::seconds::rep;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
  return std::chrono::seconds(static_cast<Rep>(std::min(count, max)));
}

std::chrono::seconds auto_pause_secs_override() {
  const char* raw = std::getenv("PELLIX_AUTO_PAUSE_SECS");
  return parse_auto_pause_secs(raw ? std::optional<std::string>(raw) : std::nullopt);
}

std::string auto_pause_delay_text(std::chrono::seconds delay) {
  // Zero is a valid setting, not a fallback, and has its own text.
  if (delay.count() == 0) return "0ns";
  return fmt::format("{}s", delay.count());
}

}  // namespace app_lib::recording_service
