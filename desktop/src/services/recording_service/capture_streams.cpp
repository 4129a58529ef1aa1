/*
 * Carries the pipeline's stream and device requests to audio_core and the audio host. Streams made
 * by open wrap a shared AudioStreamHandle, which pause, resume and stop unwrap again. Device
 * lookups return shared, immutable specs that can be passed back to open.
 */
#include "services/recording_service/capture_streams.h"

namespace app_lib::recording_service {
namespace {

// The cast is unchecked: the stream must be a CaptureStream, as those from open are. The reference
// is valid only while that stream lives.
const AudioStreamHandle& handle_of(PipelineStream& stream) {
  return *static_cast<CaptureStream&>(stream).handle();
}

// Gives the lookups one result form: an error is copied into a string, a found device is moved
// into shared storage.
template <class R>
base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> shared_device(R found) {
  if (!found.ok()) return base::Err(std::string(found.error()));
  return std::make_shared<const AudioDeviceSpec>(std::move(found).value());
}

}  // namespace

base::Status<std::string> CaptureStreams::pause(PipelineStream& stream) {
  return audio_core::pause_stream(handle_of(stream));
}

base::Status<std::string> CaptureStreams::resume(PipelineStream& stream) {
  return audio_core::resume_stream(handle_of(stream));
}

base::Status<std::string> CaptureStreams::stop(PipelineStream& stream) {
  return audio_core::stop_stream(handle_of(stream));
}

base::Result<std::shared_ptr<PipelineStream>, std::string> CaptureStreams::open(
    const std::shared_ptr<const AudioDeviceSpec>& device,
    const std::shared_ptr<std::atomic<bool>>& running) {
  // The caller's running flag is handed to the new stream, so a stream opened in mid-recording can
  // share the flag of the one it replaces.
  auto opened = audio_core::init_audio_stream(host_, device, running);
  if (!opened.ok()) return base::Err(std::string(opened.error()));
  auto handle = std::make_shared<AudioStreamHandle>(std::move(opened).value());
  return std::shared_ptr<PipelineStream>(std::make_shared<CaptureStream>(std::move(handle)));
}

base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> CaptureStreams::default_input() {
  return shared_device(audio_core::default_input_device_name(*host_));
}

base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> CaptureStreams::default_output() {
  return shared_device(audio_core::default_output_device_name(*host_));
}

std::vector<std::shared_ptr<const AudioDeviceSpec>> CaptureStreams::outputs() {
  std::vector<std::shared_ptr<const AudioDeviceSpec>> out;
  auto devices = host_->devices();
  // A failed listing looks the same to the caller as having no outputs: an empty list.
  if (!devices.ok()) return out;
  for (const auto& device : *devices) {
    // Inputs and devices without an id are left out, and one whose name cannot be read is skipped
    // without losing the rest.
    if (device->direction() != platform::Direction::output || device->id().empty()) continue;
    auto name = device->name();
    if (!name.ok()) continue;
    out.push_back(std::make_shared<const AudioDeviceSpec>(
        AudioDeviceSpec{std::move(name).value(), true, device->id()}));
  }
  return out;
}

base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> CaptureStreams::parse_device(
    std::string_view text) {
  return shared_device(audio_core::parse_device_id(text));
}

}  // namespace app_lib::recording_service
