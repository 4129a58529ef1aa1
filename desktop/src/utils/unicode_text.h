// Unicode text helpers for names that come from other programs: full case mapping (ICU, root
// locale, context-sensitive as the Unicode standard defines it) and escaping for log lines.
// Ill-formed UTF-8 in the input is read as U+FFFD. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace app_lib::utils {

// Full Unicode lower-casing ("İ" -> "i̇", final sigma included).
std::string to_lower_full(std::string_view text);

// `text` with its first character replaced by the first character of that character's full
// upper-case mapping ("ß..." -> "S..."); the rest unchanged. Empty stays empty.
std::string upper_first(std::string_view text);

// `text` for a log line: C0 controls, DEL and C1 controls written as "\n", "\t", "\r" or
// "\u{XX}"; everything else unchanged. Ill-formed UTF-8 becomes U+FFFD.
std::string escape_control(std::string_view text);

}  // namespace app_lib::utils
