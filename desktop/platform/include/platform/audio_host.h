// AudioHost: the sound server as the capture code sees it — devices of both directions, the
// defaults, what configurations a device supports, and capture streams with a data and an
// error callback.
//
// Implementations: the PulseAudio client (audio_host_pulse.h; PipeWire's pulse server too)
// and the scripted fake (fake_audio_host.h). Code above this seam never names either.
//
// Thread-safety: every AudioHost and AudioDevice method may be called from any thread at any
// time. Queries block their caller for at most the host's time-out (PulseAudio: about 2 s).
// A stream's methods may be called from any one thread at a time (its owner). Its callbacks
// run on the host's own audio thread; they must not block, and they are never called again
// once the stream's destructor has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/broadcast.h"
#include "base/result.h"

namespace platform {

// Sample formats a device may report. Capture opens only I16 and F32 streams.
enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);
// Bytes per sample.
std::size_t sample_format_size(SampleFormat format);

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// How a stream is opened: channel count, rate, buffer-size range (none: unknown) and format.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// One range of configurations a device supports.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat format = SampleFormat::F32;

  // The range narrowed to one rate. Precondition: min_sample_rate <= rate <= max_sample_rate.
  StreamConfig with_sample_rate(std::uint32_t rate) const;
};

// "channels: 2, sample rate: 48000 Hz, buffer size: default, format: F32": the form log
// lines show a configuration in.
std::string describe(const StreamConfig& config);

enum class Direction { input, output };

// One device (an endpoint) as found by an enumeration. Immutable; shared by reference count.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Direction direction() const = 0;
  // The friendly name, or the host's error text when it cannot be read. Two devices may
  // share it.
  virtual base::Result<std::string> name() const = 0;
  // The host's own name for the device, which no other device of the host shares (PulseAudio:
  // the source, or the sink's monitor source); empty where the host has none.
  virtual std::string id() const { return {}; }
  // The device's own format as one configuration; fails for the other direction.
  virtual base::Result<StreamConfig> default_input_config() const = 0;
  virtual base::Result<StreamConfig> default_output_config() const = 0;
  // Supported ranges in the host's order; empty for the other direction.
  virtual base::Result<std::vector<ConfigRange>> supported_input_configs() const = 0;
  virtual base::Result<std::vector<ConfigRange>> supported_output_configs() const = 0;
};
using DevicePtr = std::shared_ptr<const AudioDevice>;

// When a buffer's first frame was captured, on the monotonic clock (std::chrono::steady_clock).
using CaptureTime = std::chrono::steady_clock::time_point;

// Called on the host's audio thread with each delivered buffer: `samples` interleaved samples
// of the stream's format (frames × channels), and the capture time of its first frame where
// the host knows it. The memory is valid only during the call.
using DataCallback = std::function<void(const void* data, std::size_t samples,
                                        std::optional<CaptureTime> captured_at)>;
// What went wrong on a stream, as the host knows it where the error arises (PulseAudio: the
// context's error number). The capture code decides by the kind alone; the text is for logs.
enum class StreamErrorKind {
  device_lost,           // the device went away (unplugged, removed by the server)
  permission_denied,     // the system's privacy settings refused the capture
  access_denied,         // the sound server refused this client the device
  busy,                  // another application holds the device
  format_not_supported,  // the device or server cannot capture in the asked format
  other,                 // anything else, time-outs included
};

// "device_lost", "permission_denied", ...
std::string_view stream_error_kind_name(StreamErrorKind kind);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::other;
  std::string text;  // the host's own words, e.g. "Access denied"
  bool operator==(const StreamError&) const = default;
};

// Called on the host's audio thread with each stream error.
using ErrorCallback = std::function<void(const StreamError& error)>;

// A capture stream. Built paused; `play` starts or resumes delivery, `pause` stops it.
// Destroying it closes the stream: no callback runs after the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual base::Status<StreamError> play() = 0;
  virtual base::Status<StreamError> pause() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // Every active device of both directions, inputs first, in the host's order.
  // Fails with the host's error text (server unreachable, time-out).
  virtual base::Result<std::vector<DevicePtr>> devices() = 0;
  // The system's default input or output device; null when there is none or the host cannot
  // be reached.
  virtual DevicePtr default_input_device() = 0;
  virtual DevicePtr default_output_device() = 0;
  // How many times the host was told that a default device may have changed (a changed
  // default, a device added or removed, a new connection to the server), counted from any
  // start; read it again and again and look at the defaults when it moved. None while the host
  // is not watching (not connected, or a host without such news): the caller then looks at the
  // defaults on its own schedule.
  virtual std::optional<std::uint64_t> default_device_changes() { return std::nullopt; }
  // When the server's event behind the newest news came in (the count moves later, once the
  // host's copy of the defaults is in), on the monotonic clock; none without news.
  virtual std::optional<CaptureTime> default_news_at() { return std::nullopt; }
  // Rings `bell` (from the host's own thread) each time default_device_changes moves, for as
  // long as the bell lives, so that a waiting caller looks at the defaults at once. A host
  // without such news never rings it.
  virtual void ring_on_default_news(std::weak_ptr<base::Doorbell> bell) { (void)bell; }
  // Asks for a higher scheduling priority for the calling thread, which carries this host's
  // audio (a capture's publisher, a recording's pipeline); `name` names it in the log. A host
  // made without a ThreadPriority (thread_priority.h) leaves the thread as it is.
  virtual void raise_audio_thread(std::string_view name) { (void)name; }

  // Builds a capture stream on `device` with `config`, not yet playing. On an output device
  // it captures what the device plays (loopback); `loopback` says which the caller asked for
  // (a host may fail the two differently). Fails with the host's error text.
  virtual base::Result<std::unique_ptr<AudioStream>> build_input_stream(const DevicePtr& device,
                                                                        const StreamConfig& config,
                                                                        DataCallback on_data,
                                                                        ErrorCallback on_error,
                                                                        bool loopback) = 0;
};

}  // namespace platform
