/*
 * Decodes UTF-8 one character at a time. The other functions walk the text by adding each step's
 * length, which is at least 1, so they always advance. They differ in how they treat an ill-formed
 * step: is_valid_utf8 and decode_utf8 give up, while lossy_utf8 writes U+FFFD and goes on.
 */
#include "base/utf8.h"

#include <cstdint>

namespace base {

Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t c = byte(pos);
  if (c < 0x80) return {c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // The range the second byte must fall in; later bytes are 0x80..0xBF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0, 1, false};
  }
  std::size_t k = 1;
  for (; k < len && pos + k < text.size(); ++k) {
    const std::uint8_t b = byte(pos + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
    // Each later byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // `k` counts the bytes accepted so far. E2 82 41 stops at k = 2, so the next step starts at 41
  // and keeps the `A`.
  if (k != len) return {0, k, false};
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = decode_utf8_step(text, i);
    if (!step.valid) return std::nullopt;
    out.push_back(step.code_point);
    i += step.length;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = decode_utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += kReplacement;
    }
    i += step.length;
  }
  return out;
}

}  // namespace base
