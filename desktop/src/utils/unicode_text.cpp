/*
 * Changes case and escapes control characters in UTF-8 text. Case mapping goes through ICU's
 * UTF-16 strings, so lengths there count code units, while escaping works directly on bytes.
 */
#include "utils/unicode_text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/utf8.h"

namespace app_lib::utils {

std::string to_lower_full(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII text gets the same result without a conversion to UTF-16 and back.
  if (ascii) {
    std::string out(text);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  auto u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The first character takes two UTF-16 units when it lies above U+FFFF, so cutting at one would
  // split a surrogate pair.
  const int32_t first_len = U16_LENGTH(u.char32At(0));
  icu::UnicodeString head(u, 0, first_len);
  head.toUpper(icu::Locale::getRoot());
  // Upper-casing can lengthen the text: "ß" becomes "SS", of which only the first "S" is kept, so
  // "ßa" gives "Sa".
  icu::UnicodeString result(head, 0, U16_LENGTH(head.char32At(0)));
  result.append(u, first_len, u.length() - first_len);
  std::string out;
  result.toUTF8String(out);
  return out;
}

std::string escape_control(std::string_view text) {
  // After this repair 0xC2 can only be a lead byte, which the C1 test below relies on.
  const std::string valid = base::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:02x}}}", c);
    } else if (c == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(valid[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace app_lib::utils
