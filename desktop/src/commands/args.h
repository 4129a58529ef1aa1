// Argument extraction for the program's commands: reads one page-supplied argument from an
// invoke's payload by its exact key, with the type rules every command shares. A refusal
// carries the invalid-argument text that names the key, the command and the reason.
// Pure functions; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_lib::commands {

// What a page sent: a JSON value, or a raw byte body (which no argument can be read from).
struct Payload {
  const nlohmann::json* json = nullptr;  // null for a raw byte body
  bool is_raw() const { return json == nullptr; }
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view reason);

template <class T>
using ArgResult = base::Result<T, std::string>;

ArgResult<std::string> read_string(Payload p, std::string_view command, std::string_view key);
ArgResult<std::optional<std::string>> read_optional_string(Payload p, std::string_view command,
                                                           std::string_view key);
ArgResult<bool> read_bool(Payload p, std::string_view command, std::string_view key);
ArgResult<std::uint32_t> read_u32(Payload p, std::string_view command, std::string_view key);
ArgResult<std::optional<std::uint32_t>> read_optional_u32(Payload p, std::string_view command,
                                                          std::string_view key);
ArgResult<std::uint64_t> read_u64(Payload p, std::string_view command, std::string_view key);

// {"mic_device": optional string, "system_device": optional string}; missing members are none.
struct DeviceSwitchArgs {
  std::optional<std::string> mic_device;
  std::optional<std::string> system_device;
};
ArgResult<DeviceSwitchArgs> read_device_switch_args(Payload p, std::string_view command,
                                                    std::string_view key);

}  // namespace app_lib::commands
