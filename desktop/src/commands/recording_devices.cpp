/*
 * Turns the JSON argument of a device switch into two optional names, resolves them to devices and
 * leaves them in shared state as a pending request. Parsing comes first, then the capture layer is
 * obtained, then the switch body runs, so a malformed argument is refused before capture is
 * touched. The body notes the recording's generation, looks the devices up with no state lock
 * held, stores them in the audio state and at last raises the pending flag in the recording state.
 * Comparing the generation again before that last step keeps a request from marking a later
 * recording.
 */
#include "commands/recording_devices.h"

#include <fmt/format.h>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "services/app_state.h"

namespace app_lib {

namespace log = base::log;
namespace rs = recording_service;

namespace {

constexpr const char* kTarget = "app_lib::services::recording_service";

// Words the offending value for the refusal texts. Scalars show their content, so 7 gives "integer
// `7`" and a string comes out quoted and escaped by dump(); arrays and objects are named by kind
// alone. The default branch takes null and the types not listed, such as binary.
std::string describe_json(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "null";
  }
}

// Null succeeds as "no device named", which differs from a refusal. An empty string is still a
// string and comes back as a set value.
base::Result<std::optional<std::string>, std::string> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) {
    return base::Err(fmt::format("invalid type: {}, expected a string", describe_json(value)));
  }
  auto text = value.get<std::string>();
  // No capture device is named this long; a longer text would only ride along in the log and
  // in every recording-state answer.
  if (text.size() > kMaxDeviceNameBytes) {
    // The limit counts bytes, not characters: 1024 bytes pass and 1025 are refused, and a letter
    // that takes two bytes in UTF-8 counts twice.
    return base::Err(fmt::format("invalid value: a device name of {} bytes, expected at most {}",
                                 text.size(), kMaxDeviceNameBytes));
  }
  return std::optional<std::string>{std::move(text)};
}

std::string option_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : "None";
}

}  // namespace

base::Result<DeviceSwitchArgs, std::string> parse_device_switch_args(const nlohmann::json& value) {
  DeviceSwitchArgs args;
  if (value.is_object()) {
    for (auto [key, field] : {std::pair{"mic_device", &args.mic_device},
                              std::pair{"system_device", &args.system_device}}) {
      auto it = value.find(key);
      // A missing key leaves the field empty, just as an explicit null does. Keys other than these
      // two are not looked at and cause no error.
      if (it == value.end()) continue;
      auto text = optional_text(*it);
      if (!text.ok()) return base::Err(std::move(text).error());
      *field = std::move(text).value();
    }
    return args;
  }
  if (value.is_array()) {
    // An array must have exactly two elements, with null standing for a device not named. [null]
    // is refused here with "invalid length 1", and an array of three falls to the next check with
    // "invalid length 3".
    if (value.size() < 2) {
      return base::Err(fmt::format(
          "invalid length {}, expected struct DeviceSwitchArgs with 2 elements", value.size()));
    }
    if (value.size() > 2) {
      return base::Err(
          fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    }
    auto mic = optional_text(value[0]);
    if (!mic.ok()) return base::Err(std::move(mic).error());
    auto system = optional_text(value[1]);
    if (!system.ok()) return base::Err(std::move(system).error());
    args.mic_device = std::move(mic).value();
    args.system_device = std::move(system).value();
    return args;
  }
  return base::Err(
      fmt::format("invalid type: {}, expected struct DeviceSwitchArgs", describe_json(value)));
}

base::Status<AppError> switch_recording_devices(AppState& state, rs::PipelineStreams& streams,
                                                const DeviceSwitchArgs& args) {
  log::info(kTarget, "Switching recording devices: mic={}, system={}", option_text(args.mic_device),
            option_text(args.system_device));
  // Remembers which recording the request was made for. The lookups below run without the lock, so
  // that recording may end and another begin before the result is stored: if 4 was read here and 5
  // is found later, the flag and the name are left alone.
  std::uint64_t generation;
  {
    auto g = state.recording_state->read();
    if (!g->is_recording) return base::Err(AppError::recording("No recording in progress"));
    generation = g->generation;
  }
  std::shared_ptr<const AudioDeviceSpec> mic, system;
  std::optional<std::string> mic_name;
  // The two devices treat a missing name differently. No microphone name means the system's
  // default input is resolved and queued, while no system device name means that device is left
  // out of the request.
  if (args.mic_device) {
    auto parsed = streams.parse_device(*args.mic_device);
    if (!parsed.ok()) {
      return base::Err(AppError::audio_device("Invalid microphone device: " + parsed.error()));
    }
    mic = std::move(parsed).value();
    // The name is set for a microphone asked for by name. With the default input it stays empty,
    // and that empty value is what active_mic_name receives below.
    mic_name = streams.describe(*mic).name;
  } else {
    auto found = streams.default_input();
    if (found.ok()) {
      mic = std::move(found).value();
    } else {
      // A default input that cannot be found does not fail the command: mic stays null and the
      // rest of the request is still queued.
      log::warn(kTarget, "Cannot resolve system default input device: {}", found.error());
    }
  }
  if (args.system_device) {
    auto parsed = streams.parse_device(*args.system_device);
    if (!parsed.ok()) {
      return base::Err(AppError::audio_device("Invalid system device: " + parsed.error()));
    }
    system = std::move(parsed).value();
  }
  {
    auto audio = state.audio_state->write();
    // A null pointer leaves the pending entry as it was instead of erasing it. The devices go in
    // before the flag is raised below, so code that sees the flag finds them already stored.
    if (mic) audio->pending_mic_device = mic;
    if (system) audio->pending_system_device = system;
  }
  {
    auto g = state.recording_state->write();
    // A recording that ended meanwhile keeps its successor's state untouched.
    if (g->generation == generation) {
      g->device_switch_pending = true;
      g->active_mic_name = mic_name;
    }
  }
  log::info(kTarget, "Device switch request queued");
  return base::ok();
}

void register_pipeline_commands(Dispatcher& dispatcher, PipelineStreamsSource streams) {
  dispatcher.add("switch_recording_devices", [streams](const CommandCall& call) -> CommandResult {
    auto raw = shell::arg<nlohmann::json>(call.invoke, "args");
    if (!raw.ok()) return base::Err(raw.error());
    auto args = parse_device_switch_args(raw.value());
    if (!args.ok()) {
      return base::Err(
          shell::invalid_argument_text("switch_recording_devices", "args", args.error()));
    }
    // The source is called anew for each command, and the local shared_ptr keeps the streams alive
    // until the switch body has returned. An empty source and one that yields null end in the same
    // error.
    auto capture = streams ? streams() : nullptr;
    if (!capture)
      return base::Err(AppError::audio_device("audio capture is not available").to_string());
    return from_app_result(
        switch_recording_devices(*call.container->app_state, *capture, args.value()));
  });
}

}  // namespace app_lib
