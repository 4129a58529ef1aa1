// The one UTF-8 decoder: strict (no overlong forms, no surrogates, nothing past U+10FFFF), and
// the lossy repair that replaces each maximal ill-formed subpart with U+FFFD, as the Unicode
// standard recommends. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// One step of decoding at `pos` (< text.size()): a well-formed character and its length, or
// `valid == false` and the length of the maximal ill-formed subpart there (at least 1).
struct Utf8Step {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Step decode_utf8_step(std::string_view text, std::size_t pos);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);
// The characters of `text`; nothing when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);
// `bytes` with every ill-formed sequence replaced by U+FFFD. Valid input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace base
