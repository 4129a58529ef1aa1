// Parsing JSON from outside the process (pages, peers, back-end answers, files on disk).
//
// Every such parse goes through `parse_json`: it refuses documents nested deeper than
// `kMaxJsonDepth` before the parser builds anything, since copying or comparing a value is
// recursive and a deep enough document would overflow the stack later, wherever it is used.
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace base {

inline constexpr std::size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count).
// Stops counting once `limit` is exceeded and returns limit + 1.
std::size_t json_depth(std::string_view text, std::size_t limit = kMaxJsonDepth);

// The parsed document, or a discarded value (`is_discarded()`) when `text` is not valid JSON
// or is nested deeper than `max_depth`. Never throws.
nlohmann::json parse_json(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// How a value is named in a record reader's error text ("string \"x\"", "integer `3`", "map").
std::string describe_json_value(const nlohmann::json& value);

}  // namespace base
