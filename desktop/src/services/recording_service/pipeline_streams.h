// PipelineStreams: the only door from the audio pipeline (and the device-switch command) to
// the capture layer. It is kept small on purpose: the capture layer's adapter implements it
// over AudioStreamHandle / init_audio_stream / stop_stream / pause_stream / resume_stream and
// the device lookups; tests implement it with scripted fakes.
//
// Devices travel as the capture layer's own `AudioDeviceSpec` values, which the pipeline never
// looks into: it takes them from the AudioState pending slots and hands them back to `open`.
// `describe` gives their name and kind for log lines and for `active_mic_name`.
//
// Thread-safety: every member may be called from the pipeline thread and from command tasks
// at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/captured_block.h"
#include "base/broadcast.h"
#include "base/result.h"
#include "services/recording_state.h"

namespace app_lib::recording_service {

// One block of a capture broadcast: mono 32-bit float samples at the stream's rate, and when
// its first sample was captured (on the monotonic clock) where the host knows it.
using CaptureBlock = audio_core::CapturedBlock;
using CaptureReceiver = base::BroadcastReceiver<CaptureBlock>;

// A device's name (without the kind suffix), whether it is an output captured as loopback,
// and the host's id of it (empty where unknown), which tells apart devices of one name.
struct DeviceLabel {
  std::string name;
  bool is_output = false;
  std::string id{};
};

// One open capture stream, as the pipeline sees it.
class PipelineStream {
 public:
  virtual ~PipelineStream() = default;
  virtual std::uint32_t sample_rate() const = 0;
  // The device is an output captured as loopback.
  virtual bool is_output() const = 0;
  // A new receiver that sees only blocks published from now on.
  virtual CaptureReceiver subscribe() = 0;
  // The stream's shared `disconnected` flag: read, and set (never cleared).
  virtual bool disconnected() const = 0;
  virtual void mark_disconnected() = 0;
  // The name of the device it captures (without the kind suffix); empty when unknown.
  virtual std::string device_name() const { return {}; }
  // The host's id of that device; empty when unknown.
  virtual std::string device_id() const { return {}; }
};

class PipelineStreams {
 public:
  virtual ~PipelineStreams() = default;
  // Pause / resume / stop one stream; the error is a display text.
  virtual base::Status<std::string> pause(PipelineStream& stream) = 0;
  virtual base::Status<std::string> resume(PipelineStream& stream) = 0;
  virtual base::Status<std::string> stop(PipelineStream& stream) = 0;
  // Opens a replacement stream on `device`, sharing the recording's running flag.
  virtual base::Result<std::shared_ptr<PipelineStream>, std::string> open(
      const std::shared_ptr<const AudioDeviceSpec>& device,
      const std::shared_ptr<std::atomic<bool>>& running) = 0;
  // The system's current default input / output device.
  virtual base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_input() = 0;
  virtual base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_output() = 0;
  // A page's device text ("Name (input)" / "Name (output)") as a device; the error is the
  // parser's text ("Device name cannot be empty"...).
  virtual base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> parse_device(
      std::string_view text) = 0;
  virtual DeviceLabel describe(const AudioDeviceSpec& device) = 0;
  // Every output device the host lists now, each with its id; empty where the host cannot
  // tell or lists none.
  virtual std::vector<std::shared_ptr<const AudioDeviceSpec>> outputs() { return {}; }
  // The host's count of news that a default device may have changed
  // (platform::AudioHost::default_device_changes); none while it is not watching.
  virtual std::optional<std::uint64_t> default_device_changes() { return std::nullopt; }
  // When the server's event behind the newest of that news came in
  // (platform::AudioHost::default_news_at); none where unknown.
  virtual std::optional<std::chrono::steady_clock::time_point> default_news_at() {
    return std::nullopt;
  }
  // Rings `bell` at each such news (platform::AudioHost::ring_on_default_news).
  virtual void ring_on_default_news(std::weak_ptr<base::Doorbell> bell) { (void)bell; }
  // Asks for the audio threads' priority for the calling thread
  // (platform::AudioHost::raise_audio_thread).
  virtual void raise_audio_thread(std::string_view name) { (void)name; }
};

}  // namespace app_lib::recording_service
