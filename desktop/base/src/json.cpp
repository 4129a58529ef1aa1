/*
 * Parses JSON text under a nesting limit and words a JSON value for messages. parse_json lets
 * json_depth scan the text first and runs the recursive-structure parser only when the nesting
 * fits; failure is a discarded value, not an exception.
 */
#include "base/json.h"

#include <fmt/format.h>

namespace base {

// Counts open brackets outside strings without checking syntax or pairing: `[{"a":"]"}]` gives 2.
// The scan stops at the first bracket past the limit and returns limit + 1.
std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return limit + 1;
        }
        break;
      case ']':
      case '}':
        // A stray closer must not wrap the unsigned depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::json parse_json(std::string_view text, std::size_t max_depth) {
  if (json_depth(text, max_depth) > max_depth) {
    // The same value the parser returns for malformed text, so callers need one check for both.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::string describe_json_value(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return fmt::format("string {}", v.dump());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace base
