/*
 * Reads typed arguments out of a command's JSON payload and turns a bad one into a text that names
 * the key and the command. The public readers choose a target type, a converter and the wording of
 * what was expected. read_required and read_optional do the shared work: refuse a raw payload,
 * look the key up, run the converter. A converter that refuses a value returns nullopt and fills
 * in the reason, which the template then wraps with invalid_args_text.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace app_lib::commands {
namespace {

using nlohmann::json;

// Signed and unsigned numbers share one name, because that split comes from how the JSON library
// stores them, not from what the sender wrote.
std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_integer: return "integer";
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

// Scalars are shown with their value, while null, arrays and objects give only their kind, which
// keeps nested content out of the error text. dump() leaves the quotes on strings, so the text "5"
// reads as string "5" and the number 5 as integer `5`.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return fmt::format("{} `{}`", type_name(v), v.dump());
    default: return std::string(type_name(v));
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// The member, or null when absent. Precondition: !p.is_raw().
enum class Lookup { absent, null, value };
// `out` is set for a null member as well as for a value, and left untouched when the key is
// absent. It points into the payload's own JSON, so it is good only as long as that lives. A
// payload that is not an object counts as having no keys: a required read then reports a missing
// key, not a wrong type.
Lookup find(Payload p, std::string_view key, const json*& out) {
  if (!p.json->is_object()) return Lookup::absent;
  auto it = p.json->find(key);
  if (it == p.json->end()) return Lookup::absent;
  out = &*it;
  return it->is_null() ? Lookup::null : Lookup::value;
}

constexpr std::string_view kRawReason = "command arguments cannot be read from a bytes payload";

std::string missing(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key, fmt::format("command {} missing required key {}",
                                                     command, key));
}

// Absent and null both succeed with an empty optional. A value of the wrong type is still an
// error, so a caller can tell "not given" from "given wrongly".
template <class T, class Convert>
ArgResult<std::optional<T>> read_optional(Payload p, std::string_view command,
                                          std::string_view key, Convert convert) {
  if (p.is_raw()) return base::Err(invalid_args_text(command, key, kRawReason));
  const json* v = nullptr;
  switch (find(p, key, v)) {
    case Lookup::absent:
    case Lookup::null: return std::optional<T>();
    case Lookup::value: break;
  }
  std::string reason;
  auto converted = convert(*v, reason);
  // This tests the optional, not what it holds: false, 0 and an empty string are valid results and
  // pass.
  if (!converted) return base::Err(invalid_args_text(command, key, reason));
  return std::optional<T>(std::move(*converted));
}

// `expected` words only the null case here; other refusals take their wording from the converter.
// Both must be given the same phrase for the messages to agree.
template <class T, class Convert>
ArgResult<T> read_required(Payload p, std::string_view command, std::string_view key,
                           std::string_view expected, Convert convert) {
  if (p.is_raw()) return base::Err(invalid_args_text(command, key, kRawReason));
  const json* v = nullptr;
  switch (find(p, key, v)) {
    case Lookup::absent: return base::Err(missing(command, key));
    case Lookup::null:
      // Dereferencing `v` is valid because find() sets it for null too; in the absent case above
      // it is still nullptr.
      return base::Err(invalid_args_text(command, key, invalid_type(*v, expected)));
    case Lookup::value: break;
  }
  std::string reason;
  auto converted = convert(*v, reason);
  if (!converted) return base::Err(invalid_args_text(command, key, reason));
  return std::move(*converted);
}

std::optional<std::string> to_string(const json& v, std::string& reason) {
  if (!v.is_string()) {
    reason = invalid_type(v, "a string");
    return std::nullopt;
  }
  return v.get<std::string>();
}

std::optional<bool> to_bool(const json& v, std::string& reason) {
  if (!v.is_boolean()) {
    reason = invalid_type(v, "a boolean");
    return std::nullopt;
  }
  return v.get<bool>();
}

// Tells a wrong value from a wrong type. For u32, 4294967296 and -1 give "invalid value", while
// 1.5 gives "invalid type: floating point `1.5`, expected u32".
template <class U>
std::optional<U> to_unsigned(const json& v, std::string& reason, std::string_view expected) {
  // This check has to come first: is_number_integer() is true for unsigned numbers as well.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Compared at 64 bits before the cast, so a number too large for U is refused instead of
    // wrapping around.
    if (n <= std::numeric_limits<U>::max()) return static_cast<U>(n);
    reason = fmt::format("invalid value: integer `{}`, expected {}", n, expected);
    return std::nullopt;
  }
  if (v.is_number_integer()) {  // negative: unsigned values parse as number_unsigned
    reason = fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(),
                         expected);
    return std::nullopt;
  }
  reason = invalid_type(v, expected);
  return std::nullopt;
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

ArgResult<std::string> read_string(Payload p, std::string_view command, std::string_view key) {
  return read_required<std::string>(p, command, key, "a string", to_string);
}

ArgResult<std::optional<std::string>> read_optional_string(Payload p, std::string_view command,
                                                           std::string_view key) {
  return read_optional<std::string>(p, command, key, to_string);
}

ArgResult<bool> read_bool(Payload p, std::string_view command, std::string_view key) {
  return read_required<bool>(p, command, key, "a boolean", to_bool);
}

ArgResult<std::uint32_t> read_u32(Payload p, std::string_view command, std::string_view key) {
  return read_required<std::uint32_t>(p, command, key, "u32", [](const json& v, std::string& r) {
    return to_unsigned<std::uint32_t>(v, r, "u32");
  });
}

ArgResult<std::optional<std::uint32_t>> read_optional_u32(Payload p, std::string_view command,
                                                          std::string_view key) {
  return read_optional<std::uint32_t>(p, command, key, [](const json& v, std::string& r) {
    return to_unsigned<std::uint32_t>(v, r, "u32");
  });
}

ArgResult<std::uint64_t> read_u64(Payload p, std::string_view command, std::string_view key) {
  return read_required<std::uint64_t>(p, command, key, "u64", [](const json& v, std::string& r) {
    return to_unsigned<std::uint64_t>(v, r, "u64");
  });
}

// The object itself is required, but its members are not: a missing or null one leaves its slot as
// DeviceSwitchArgs initialises it, and unknown members are ignored. An error in a member is
// reported under the outer `key`, without the member's name.
ArgResult<DeviceSwitchArgs> read_device_switch_args(Payload p, std::string_view command,
                                                    std::string_view key) {
  return read_required<DeviceSwitchArgs>(
      p, command, key, "struct DeviceSwitchArgs",
      [](const json& v, std::string& reason) -> std::optional<DeviceSwitchArgs> {
        if (!v.is_object()) {
          reason = invalid_type(v, "struct DeviceSwitchArgs");
          return std::nullopt;
        }
        DeviceSwitchArgs out;
        // The slots point into `out`, so one loop body serves both members. If the second is
        // refused, `out` is dropped along with whatever the first had set.
        for (auto [member, slot] : {std::pair{"mic_device", &out.mic_device},
                                    std::pair{"system_device", &out.system_device}}) {
          auto it = v.find(member);
          if (it == v.end() || it->is_null()) continue;
          if (!it->is_string()) {
            reason = invalid_type(*it, "a string");
            return std::nullopt;
          }
          *slot = it->get<std::string>();
        }
        return out;
      });
}

}  // namespace app_lib::commands
