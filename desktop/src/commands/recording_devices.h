// The device-switch command `switch_recording_devices`: queues the microphone and/or the
// system-audio device the pages asked for; the audio pipeline carries the switch out at its
// next unpaused iteration (services/recording_service/audio_pipeline.h).
//
// The argument "args" is read as DeviceSwitchArgs from a JSON object ({"mic_device": text or
// null, "system_device": text or null}) or a two-element array [mic, system]. Devices are
// parsed and looked up through PipelineStreams, the pipeline's door to the capture layer.
//
// Thread-safety: the body runs as a task and takes RecordingState (read), AudioState (write)
// and RecordingState (write) one after the other, never two at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_error.h"
#include "base/result.h"
#include "container.h"
#include "services/recording_service/pipeline_streams.h"

namespace app_lib {

class Dispatcher;

struct DeviceSwitchArgs {
  std::optional<std::string> mic_device;
  std::optional<std::string> system_device;
};

// The longest device text accepted, suffix included.
inline constexpr std::size_t kMaxDeviceNameBytes = 1024;

// The refusal is the expectation text ("invalid type: number, expected a string",
// "invalid length 1, expected struct DeviceSwitchArgs with 2 elements"...).
base::Result<DeviceSwitchArgs, std::string> parse_device_switch_args(const nlohmann::json& value);

// The command body. Ok once the request is queued.
base::Status<AppError> switch_recording_devices(AppState& state,
                                                recording_service::PipelineStreams& streams,
                                                const DeviceSwitchArgs& args);

// The capture layer's PipelineStreams, made when the command runs; null: the command answers
// "Audio device error: audio capture is not available".
using PipelineStreamsSource = std::function<std::shared_ptr<recording_service::PipelineStreams>()>;

void register_pipeline_commands(Dispatcher& dispatcher, PipelineStreamsSource streams);

}  // namespace app_lib
