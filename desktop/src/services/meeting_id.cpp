/*
 * Checks meeting ids before they are used as path components, and percent-encodes text for use as
 * one URL path segment.
 */
#include "services/meeting_id.h"

#include <fmt/format.h>

namespace app_lib {

bool is_plain_path_component(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    // Where char is signed, a byte of 0x80 or more would be negative and count as a control
    // character; the cast lets UTF-8 ids through.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '?':
      case '#':
      case '%':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  // A dot segment would move the path up or stay in place: its dots are encoded too.
  const bool dot_segment = segment == "." || segment == "..";
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || (c == '.' && !dot_segment) ||
                            c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      // A space becomes %20 and ".." becomes %2E%2E, while "a.b" is left as it is.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

}  // namespace app_lib
