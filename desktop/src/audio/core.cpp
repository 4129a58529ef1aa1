/*
 * Finds capture devices and their configurations on an audio host and runs each capture stream on
 * a thread of its own. init_audio_stream resolves the device, starts that thread and returns a
 * handle without waiting for the stream to open. The stream's data callback down-mixes into a
 * CaptureQueue, a publisher thread drains the queue into the sample sender, and the stream thread
 * serves the handle's commands until Stop or the channel's close. Shutdown has a fixed order:
 * close the stream, stop and wake the publisher, then destroy the queue. The disconnected and
 * running flags carry stream errors back.
 */
#include "audio/core.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <stop_token>
#include <system_error>

#include "audio/audio_processing.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/spsc_ring.h"

namespace app_lib {

// parse_device_id reads the kind back from this suffix and find_device_config strips it again: the
// input "Mic" gives "Mic (input)". The host's id is not in the text, so a spec rebuilt from it is
// found by name alone.
std::string AudioDeviceSpec::to_string() const {
  return name + (is_output ? " (output)" : " (input)");
}

namespace audio_core {
namespace {

namespace log = base::log;
using platform::ConfigRange;
using platform::DevicePtr;
using platform::Direction;
using platform::SampleFormat;
using platform::StreamConfig;
using platform::StreamErrorKind;

constexpr auto T = kLogTarget;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string_view trim(std::string_view text) {
  // The cast is needed because std::isspace is undefined for negative values, which a signed char
  // holds for the bytes of non-ASCII names.
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Works byte by byte, through unsigned char for the same reason as trim. The result serves to
// recognise the kind; the device name is cut from the original text.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Removes the suffix as often as it stands at the very end: "Mic (input) (input)" without "
// (input)" is "Mic". The suffix must not be empty, or the loop would not end. The result is a view
// into `text`.
std::string_view strip_repeated(std::string_view text, std::string_view suffix) {
  while (ends_with(text, suffix)) text.remove_suffix(suffix.size());
  return text;
}

// The devices of one direction, in the host's order, with their names; unreadable names
// skipped. Fails with the host's text.
struct NamedDevice {
  DevicePtr device;
  std::string name;
};
// An ok result may be empty, which the callers treat as no match and not as an error.
base::Result<std::vector<NamedDevice>> named_devices(platform::AudioHost& host, Direction d) {
  auto devices = host.devices();
  if (!devices.ok()) return base::Err(devices.error());
  std::vector<NamedDevice> out;
  for (auto& device : *devices) {
    if (device->direction() != d) continue;
    auto name = device->name();
    if (name.ok()) out.push_back({device, std::move(name).value()});
  }
  return out;
}

// The search is case-sensitive and runs one way: "Headset" finds the device "USB Headset", not the
// reverse. Several devices can match, so the order of the list decides; that is why put_first runs
// before the search.
bool matches(const std::string& device_name, std::string_view base_name) {
  return device_name.find(base_name) != std::string::npos;  // equal, substring or empty
}

// The device with the host's id `id` first, the others in the host's order: of devices that
// share a name, the one meant is found.
void put_first(std::vector<NamedDevice>& devices, const std::string& id) {
  // Without an id the host's order stands, and an id that no device has changes nothing either.
  // Coming first does not replace the name test: a device with the right id but another name is
  // still passed over.
  if (id.empty()) return;
  std::stable_partition(devices.begin(), devices.end(),
                        [&](const NamedDevice& d) { return d.device->id() == id; });
}

}  // namespace

// ---- devices --------------------------------------------------------------------------------

base::Result<AudioDeviceSpec> parse_device_id(std::string_view text) {
  if (trim(text).empty()) return base::Err(std::string("Device name cannot be empty"));
  // For "Mic (input)" the kind is input, removing the suffix leaves "Mic " and trim gives "Mic".
  // For "Mic (INPUT)" the kind is input as well, but the name keeps its ending.
  const auto lowered = lower(text);
  std::string_view suffix;
  bool is_output = false;
  if (ends_with(lowered, "(input)")) {
    suffix = "(input)";
  } else if (ends_with(lowered, "(output)")) {
    suffix = "(output)";
    is_output = true;
  } else {
    return base::Err(std::string("Device type (input/output) not specified in the name"));
  }
  // The kind is recognised in any letter case; only the lower-case suffix is removed.
  return AudioDeviceSpec{std::string(trim(strip_repeated(text, suffix))), is_output};
}

// The spec carries the host's id beside the name, so that find_device_config can pick this very
// device among others of the same name.
base::Result<AudioDeviceSpec> default_input_device_name(platform::AudioHost& host) {
  auto device = host.default_input_device();
  if (!device) return base::Err(std::string("No default input device found"));
  auto name = device->name();
  if (!name.ok()) return base::Err(name.error());
  return AudioDeviceSpec{std::move(name).value(), false, device->id()};
}

base::Result<AudioDeviceSpec> default_output_device_name(platform::AudioHost& host) {
  // The default is looked up twice. If the first try gives no device or no readable name, nothing
  // is reported; the second answer decides, and its error is the one returned.
  if (auto device = host.default_output_device()) {
    if (auto name = device->name(); name.ok())
      return AudioDeviceSpec{std::move(name).value(), true, device->id()};
  }
  auto device = host.default_output_device();
  if (!device) return base::Err(std::string("No default output device found"));
  auto name = device->name();
  if (!name.ok()) return base::Err(name.error());
  return AudioDeviceSpec{std::move(name).value(), true, device->id()};
}

namespace {
// Appends the inputs, then the outputs. A direction that cannot be listed is skipped without an
// error, so an empty list may mean a failure as well as no devices. The specs carry no id.
void enumeration_passes(platform::AudioHost& host, std::vector<AudioDeviceSpec>& list) {
  for (auto direction : {Direction::input, Direction::output}) {
    auto devices = named_devices(host, direction);
    if (!devices.ok()) continue;
    for (auto& d : *devices) list.push_back({d.name, direction == Direction::output});
  }
}
}  // namespace

std::vector<AudioDeviceSpec> enumerate_devices(platform::AudioHost& host) {
  std::vector<AudioDeviceSpec> list;
  enumeration_passes(host, list);
  if (list.empty()) {
    // One host serves both roles here; a second pass covers a transient failure.
    log::debug(T, "Device enumeration failed, using default host");
    enumeration_passes(host, list);
  }
  // Last resort after two empty passes: the host's defaults, asked for one by one. A default
  // without a readable name stays out, so the result can still be empty.
  if (list.empty()) {
    if (auto d = host.default_input_device()) {
      if (auto name = d->name(); name.ok()) list.push_back({std::move(name).value(), false});
    }
    if (auto d = host.default_output_device()) {
      if (auto name = d->name(); name.ok()) list.push_back({std::move(name).value(), true});
    }
  }
  log::debug(T, "Found {} audio devices", list.size());
  return list;
}

std::vector<AudioDeviceSpec> select_host(platform::AudioHost& host) {
  return enumerate_devices(host);
}

base::Result<std::vector<AudioDeviceSpec>> list_input_devices(platform::AudioHost& host) {
  // Each name once, at its first place: two microphones of one description are one entry of
  // the picker, whichever kind came first.
  std::vector<AudioDeviceSpec> list;
  // Compares the name and not the kind. As select_host lists inputs before outputs, a name that
  // both directions share stays an input.
  const auto add = [&](std::string name, bool is_output) {
    const bool listed = std::any_of(list.begin(), list.end(),
                                    [&](const AudioDeviceSpec& d) { return d.name == name; });
    if (!listed) list.push_back({std::move(name), is_output});
  };
  for (auto& device : select_host(host)) add(std::move(device.name), device.is_output);
  // The second source is the host's whole device list. A name not listed yet is entered with
  // is_output set, whatever the device's direction. If this listing fails, what has been gathered
  // so far is the answer.
  auto endpoints = host.devices();
  if (!endpoints.ok()) return list;
  for (auto& device : *endpoints) {
    auto name = device->name();
    if (name.ok()) add(std::move(name).value(), true);
  }
  return list;
}

// Takes 44.1 kHz wherever the range contains it, both ends included, and otherwise the range's top
// rate: 8000 to 48000 gives 44100, 48000 to 96000 gives 96000, 8000 to 16000 gives 16000.
std::uint32_t choose_sample_rate(const ConfigRange& range) {
  if (range.min_sample_rate <= 44'100 && range.max_sample_rate >= 44'100) return 44'100;
  return range.max_sample_rate;
}

// Three preferences in turn: the first stereo F32 range, the first F32 range of any channel count,
// the first range of any format. The passes are separate because a mono F32 range listed before a
// stereo one would win in a single loop. An empty list gives nullopt.
std::optional<StreamConfig> choose_config(const std::vector<ConfigRange>& ranges, bool is_output) {
  const char* kind = is_output ? "output" : "input";
  const auto narrowed = [](const ConfigRange& r) {
    return r.with_sample_rate(choose_sample_rate(r));
  };
  // Output lines at info; of the input lines the first two at debug, the fallback at info.
  const auto level = is_output ? log::Level::info : log::Level::debug;
  for (const auto& r : ranges) {
    if (r.format == SampleFormat::F32 && r.channels == 2) {
      auto config = narrowed(r);
      log::log(level, T, "Using stereo F32 {} config: {}", kind, platform::describe(config));
      return config;
    }
  }
  for (const auto& r : ranges) {
    if (r.format == SampleFormat::F32) {
      auto config = narrowed(r);
      log::log(level, T, "Using F32 {} config: {}", kind, platform::describe(config));
      return config;
    }
  }
  if (ranges.empty()) return std::nullopt;
  // This range may have any sample format; build_stream accepts I16 and F32 and answers the others
  // with an error.
  auto config = narrowed(ranges.front());
  log::info(T, "Using fallback {} config: {}", kind, platform::describe(config));
  return config;
}

namespace {

base::Result<DeviceConfig> find_output_config(platform::AudioHost& host, const AudioDeviceSpec& id,
                                              std::string_view base_name) {
  auto devices = named_devices(host, Direction::output);
  if (!devices.ok()) return base::Err(devices.error());
  put_first(*devices, id.id);
  for (auto& d : *devices) {
    log::info(T, "Checking output device: {}", d.name);
    if (!matches(d.name, base_name)) continue;
    log::info(T, "Found matching output device: {}", d.name);
    auto ranges = d.device->supported_output_configs();
    if (!ranges.ok()) {
      log::warn(T, "Could not enumerate supported configurations for device: {}", d.name);
    } else if (ranges->empty()) {
      log::warn(T, "No supported output configurations found for device: {}", d.name);
    } else {
      log::info(T, "Found {} supported output configurations", ranges->size());
      if (auto config = choose_config(*ranges, true)) return DeviceConfig{d.device, *config};
    }
    // Reached when the ranges could not be read or there were none. If the default configuration
    // fails too, the loop goes on to the next matching device.
    if (auto config = d.device->default_output_config(); config.ok()) {
      log::info(T, "Using default output config: {}", platform::describe(*config));
      return DeviceConfig{d.device, *config};
    }
  }
  // Also reached when devices matched but none gave a configuration. The result is then the host's
  // default device and not the one named in the spec, so callers must use the device in the
  // DeviceConfig.
  log::info(T, "No matching output device found, trying default output device");
  if (auto device = host.default_output_device()) {
    if (auto name = device->name(); name.ok()) {
      log::info(T, "Using default output device: {}", *name);
      if (auto config = device->default_output_config(); config.ok()) {
        return DeviceConfig{device, *config};
      }
      // Here the first range is taken as it comes, without choose_config's preference for F32 and
      // stereo; only the rate is chosen.
      if (auto ranges = device->supported_output_configs(); ranges.ok() && !ranges->empty()) {
        const auto& first = ranges->front();
        return DeviceConfig{device, first.with_sample_rate(choose_sample_rate(first))};
      }
    }
  }
  return base::Err(
      fmt::format("Device not found or no compatible configuration available: {}", id.name));
}

base::Result<DeviceConfig> find_input_config(platform::AudioHost& host, const AudioDeviceSpec& id,
                                             std::string_view base_name) {
  auto devices = named_devices(host, Direction::input);
  if (!devices.ok()) {
    log::error(T, "Failed to enumerate input devices: {}", devices.error());
    return base::Err(fmt::format("Failed to enumerate input devices: {}", devices.error()));
  }
  put_first(*devices, id.id);
  for (auto& d : *devices) {
    if (!matches(d.name, base_name)) continue;
    log::debug(T, "Found matching input device: '{}'", d.name);
    // For inputs the device's default configuration comes first and choose_config second; for
    // outputs it is the other way round.
    auto config = d.device->default_input_config();
    if (config.ok()) {
      log::debug(T, "Using default input config: {}", platform::describe(*config));
      return DeviceConfig{d.device, *config};
    }
    log::debug(T, "Default config failed: {}. Trying supported configs...", config.error());
    auto ranges = d.device->supported_input_configs();
    if (!ranges.ok()) {
      log::warn(T, "Could not enumerate supported configurations for device: {}", d.name);
    } else if (auto chosen = choose_config(*ranges, false)) {
      return DeviceConfig{d.device, *chosen};
    }
    // The first matching input settles the search. Without a usable configuration the call fails
    // here, and neither a later match nor the default device is tried, unlike for outputs.
    return base::Err(fmt::format("No compatible input configuration found for device: {}", d.name));
  }
  log::info(T, "No matching input device found, trying default input device");
  if (auto device = host.default_input_device()) {
    if (auto name = device->name(); name.ok()) {
      log::info(T, "Using default input device: {}", *name);
      if (auto config = device->default_input_config(); config.ok()) {
        return DeviceConfig{device, *config};
      }
      if (auto ranges = device->supported_input_configs(); ranges.ok() && !ranges->empty()) {
        const auto& first = ranges->front();
        return DeviceConfig{device, first.with_sample_rate(choose_sample_rate(first))};
      }
    }
  }
  return base::Err(
      fmt::format("Device not found or no compatible configuration available: {}", id.name));
}

}  // namespace

base::Result<DeviceConfig> find_device_config(platform::AudioHost& host,
                                              const AudioDeviceSpec& device) {
  log::debug(T, "Getting device: {} (type: {})", device.name,
             device.is_output ? "Output" : "Input");
  // The name may still carry the suffix from to_string, which the host's names are not expected to
  // contain: "Mic (input)" is searched as "Mic". The suffix does not choose the direction,
  // is_output does.
  std::string_view base_name = device.name;
  if (ends_with(base_name, " (input)")) {
    base_name = strip_repeated(base_name, " (input)");
  } else if (ends_with(base_name, " (output)")) {
    base_name = strip_repeated(base_name, " (output)");
  }
  log::debug(T, "Looking for device with base name: '{}'", base_name);
  return device.is_output ? find_output_config(host, device, base_name)
                          : find_input_config(host, device, base_name);
}

// ---- the capture queue ----------------------------------------------------------------------

struct CaptureQueue::Rings {
  Rings(std::size_t sample_count, std::size_t block_count)
      : samples(sample_count), lengths(block_count) {}
  // One writer, the data callback, and one reader, the publisher. Each block has its samples here
  // and its length in `lengths`; the two rings must be read in step, or all later blocks would be
  // cut at the wrong places.
  base::SpscRing<float> samples;
  // One entry per block, pushed after the block's samples: its length and capture time.
  struct Entry {
    std::uint32_t length = 0;
    bool timed = false;
    std::int64_t captured_ns = 0;  // steady_clock's count, when timed
  };
  base::SpscRing<Entry> lengths;
  // Changes with each push and each wake, so that the reader can sleep until something happens. It
  // is compared for a difference and not for an amount, so the count may wrap.
  std::atomic<std::uint32_t> sequence{0};
  // Blocks refused for want of room since the queue was made. No other data depends on its order,
  // hence the relaxed access.
  std::atomic<std::uint64_t> dropped{0};
};

// A channel count of 0 is stored as 1, as mono_frames counts it. push_impl multiplies by channels_
// to find its place in the input, and with 0 each part would be empty.
CaptureQueue::CaptureQueue(std::uint16_t channels, std::size_t sample_capacity,
                           std::size_t block_capacity)
    : channels_(channels == 0 ? 1 : channels),
      rings_(std::make_unique<Rings>(sample_capacity, block_capacity)) {}

CaptureQueue::~CaptureQueue() = default;

template <class S>
bool CaptureQueue::push_impl(const S* samples, std::size_t n,
                             std::optional<platform::CaptureTime> captured_at) {
  const std::size_t frames = audio_processing::mono_frames(n, channels_);
  // A block goes in whole or not at all. Both rings are checked before either is written, so a
  // length never stands without its samples. The callback does not wait for room: a full queue
  // costs the block, which is counted, and gives false. The first test keeps the cast to the
  // entry's 32-bit length exact.
  if (frames > std::numeric_limits<std::uint32_t>::max() || rings_->lengths.writable() < 1 ||
      rings_->samples.writable() < frames) {
    rings_->dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Down-mixed straight into the ring (in at most two parts of whole frames, where it wraps).
  std::size_t done = 0;  // frames written
  // Five stereo samples make 3 frames. If the ring wraps after 2 of them, the first part takes
  // samples 0 to 3; the second starts at 4 and ends at min(5, 6) = 5, so nothing past the input is
  // read. The lone last sample is still divided by two.
  rings_->samples.write_in_place(frames, [&](float* out, std::size_t count) {
    const std::size_t from = done * channels_;
    const std::size_t to = std::min(n, (done + count) * channels_);
    audio_processing::downmix_into(std::span<const S>(samples + from, to - from), channels_, out);
    done += count;
  });
  Rings::Entry entry;
  entry.length = static_cast<std::uint32_t>(frames);
  if (captured_at) {
    entry.timed = true;
    entry.captured_ns = captured_at->time_since_epoch().count();
  }
  // The entry follows the samples, so a reader that sees it finds all of them in the ring. The
  // sequence changes last: a publisher woken by it finds the block complete.
  rings_->lengths.write(&entry, 1);
  rings_->sequence.fetch_add(1, std::memory_order_release);
  rings_->sequence.notify_one();
  return true;
}

bool CaptureQueue::push(const float* samples, std::size_t n,
                        std::optional<platform::CaptureTime> captured_at) {
  return push_impl(samples, n, captured_at);
}
bool CaptureQueue::push(const std::int16_t* samples, std::size_t n,
                        std::optional<platform::CaptureTime> captured_at) {
  return push_impl(samples, n, captured_at);
}

std::optional<SampleBlock> CaptureQueue::pop() {
  Rings::Entry entry;
  // nullopt means that nothing is queued; a block pushed without samples comes back as an empty
  // block. The entry is taken first because it tells how many samples belong to the block.
  if (rings_->lengths.read(&entry, 1) == 0) return std::nullopt;
  // One copy out of the ring into the block the pipeline will own.
  SampleBlock block;
  block.samples.reserve(entry.length);
  // The samples may arrive in more than one piece where the ring wraps, so each piece is appended.
  // The reserve before it keeps this to one allocation.
  rings_->samples.read_in_place(entry.length, [&](const float* at, std::size_t count) {
    block.samples.insert(block.samples.end(), at, at + count);
  });
  if (entry.timed) {
    // The count goes back through CaptureTime's own duration, so it has the same unit that
    // push_impl stored, whatever the clock's tick is.
    block.captured_at = platform::CaptureTime(platform::CaptureTime::duration(entry.captured_ns));
  }
  return block;
}

std::uint32_t CaptureQueue::sequence() const {
  // The acquire pairs with the release in push_impl and wake: a reader that sees a new value also
  // sees what was written before it.
  return rings_->sequence.load(std::memory_order_acquire);
}
void CaptureQueue::wait(std::uint32_t seen) const {
  // Returns at once when the sequence is no longer `seen`. The caller must therefore read the
  // sequence before it drains the queue, not after.
  rings_->sequence.wait(seen, std::memory_order_acquire);
}
void CaptureQueue::wake() {
  // The value has to change; a notification alone is not enough, because an atomic wait that finds
  // the old value goes back to sleep.
  rings_->sequence.fetch_add(1, std::memory_order_release);
  rings_->sequence.notify_all();
}
std::uint64_t CaptureQueue::dropped() const {
  return rings_->dropped.load(std::memory_order_relaxed);
}

// ---- the error callback ---------------------------------------------------------------------

void audio_stream_error_callback(const StreamErrorContext& context,
                                 const platform::StreamError& error) {
  // Nothing is closed here, only flags change. A lost device sets `disconnected` and leaves
  // `running` alone, so that the device can be switched; a refused permission clears `running`.
  // The other kinds are just logged.
  switch (error.kind) {
    case StreamErrorKind::device_lost:
      log::warn(T, "audio device {} disconnected. marking for device switch.", context.label);
      context.disconnected->store(true);
      return;
    case StreamErrorKind::permission_denied:
    case StreamErrorKind::access_denied:
      log::error(T, "Permission denied for audio device {}. Please check microphone permissions.",
                 context.label);
      // The flag is held weakly: once its owners are gone there is nothing left to end.
      if (auto running = context.running.lock()) running->store(false);
      return;
    case StreamErrorKind::busy:
    case StreamErrorKind::format_not_supported:
    case StreamErrorKind::other:
      log::error(T, "an error occurred on the audio stream: {}", error.text);
      return;
  }
}

// ---- the stream thread ----------------------------------------------------------------------

namespace {

// What the stream thread works with, moved into it as a whole. It holds neither an
// AudioStreamHandle nor a JoinSlot, so the thread cannot keep alive the objects whose destructors
// wait for it.
struct StreamThreadState {
  base::Receiver<StreamControl> control_rx;
  std::shared_ptr<const AudioDeviceSpec> device;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::weak_ptr<std::atomic<bool>> running;
  DevicePtr device_object;
  SampleSender sample_tx;
  StreamConfig config;
  std::shared_ptr<platform::AudioHost> host;
};

// Publishes what the data callback queued, block by block, until stopped and drained.
void run_publisher(std::stop_token stop, CaptureQueue& queue, SampleSender& sender, bool is_mic) {
  std::uint64_t reported_drops = 0;
  for (;;) {
    // Read before the queue is drained. A block pushed after the last pop has then already changed
    // the sequence and wait returns at once; read after the drain, that block would lie unnoticed
    // until the next push.
    const auto seen = queue.sequence();
    while (auto block = queue.pop()) {
      if (is_mic && log::enabled(log::Level::debug)) {
        log::debug(T, "Received audio chunk: {} samples", block->size());
      }
      // A send that reaches nobody does not end the loop. The block is lost and the queue goes on
      // being emptied, so a receiver that subscribes later gets current audio.
      if (sender.send(std::move(*block)) == 0) {
        log::debug(T, "Audio channel closed: {}", "no receiver is subscribed");
      }
    }
    // The count is cumulative, so it is compared with the last one reported: one warning per
    // round, however many blocks were dropped, and none while it stands still.
    if (auto dropped = queue.dropped(); dropped != reported_drops) {
      log::warn(T, "Capture queue full: {} buffers dropped so far", dropped);
      reported_drops = dropped;
    }
    if (stop.stop_requested()) {
      // The stream is closed before stop is requested: what is queued now is all there is.
      while (auto block = queue.pop()) sender.send(std::move(*block));
      return;
    }
    queue.wait(seen);
  }
}

// The host hands over untyped samples, and the format chosen here decides the cast. Whatever is
// not I16 is read as float, which holds because build_stream refuses other formats first. The
// queue is borrowed and must outlive the stream that keeps this callback.
platform::DataCallback data_callback(CaptureQueue* queue, SampleFormat format) {
  if (format == SampleFormat::I16) {
    return [queue](const void* data, std::size_t n, std::optional<platform::CaptureTime> at) {
      queue->push(static_cast<const std::int16_t*>(data), n, at);
    };
  }
  return [queue](const void* data, std::size_t n, std::optional<platform::CaptureTime> at) {
    queue->push(static_cast<const float*>(data), n, at);
  };
}

base::Result<std::unique_ptr<platform::AudioStream>> build_stream(StreamThreadState& st,
                                                                  CaptureQueue* queue,
                                                                  const std::string& label,
                                                                  bool loopback) {
  if (loopback) log::debug(T, "Attempting monitor stream creation");
  const auto format = st.config.format;
  // Checked before the host is asked, since data_callback knows these two sample types only and
  // would read any other as floats.
  if (format != SampleFormat::I16 && format != SampleFormat::F32) {
    const auto name = platform::sample_format_name(format);
    return base::Err(loopback ? fmt::format("Unsupported sample format for loopback: {}", name)
                              : fmt::format("Unsupported sample format: {}", name));
  }
  // The error callback gets its own label and its own references to the flags, so it does not
  // depend on this call's locals when an error comes later.
  StreamErrorContext context{label, st.disconnected, st.running};
  auto built = st.host->build_input_stream(
      st.device_object, st.config, data_callback(queue, format),
      [context = std::move(context)](const platform::StreamError& error) {
        audio_stream_error_callback(context, error);
      },
      loopback);
  if (!built.ok()) {
    if (loopback) return base::Err(fmt::format("Monitor stream failed: {}", built.error()));
    return base::Err(fmt::format("Failed to build {} input stream: {}",
                                 platform::sample_format_name(format), built.error()));
  }
  return built;
}

// What a failed first play tells the user, by the error's kind.
void log_play_failure(const std::string& label, const platform::StreamError& error) {
  log::error(T, "failed to play stream for {}: {}", label, error.text);
  switch (error.kind) {
    case StreamErrorKind::permission_denied:
      log::error(T, "PERMISSION DENIED: Audio permission was denied for device: {}", label);
      log::error(T, "User needs to grant microphone/audio permissions in system settings");
      return;
    case StreamErrorKind::busy:
      log::error(T, "Device is busy. Another application might be using it");
      return;
    case StreamErrorKind::access_denied:
      log::error(T, "ACCESS DENIED: Cannot access audio device: {}", label);
      return;
    case StreamErrorKind::device_lost:
    case StreamErrorKind::format_not_supported:
    case StreamErrorKind::other:
      log::error(T, "Unknown error starting stream: {}", error.text);
      return;
  }
}

// The stream thread's answer to a pause or resume: the host's words.
base::Status<std::string> as_text(base::Status<platform::StreamError> status) {
  if (status.ok()) return base::ok();
  return base::Err(std::move(status).error().text);
}

// Serves the control channel until Stop or its close; the stream is closed on return.
void serve_controls(StreamThreadState& st, std::unique_ptr<platform::AudioStream>& stream) {
  for (;;) {
    // Blocks while there are no commands. Audio keeps flowing meanwhile through the data callback
    // and the publisher thread.
    auto command = st.control_rx.recv();
    if (!command.ok()) return;  // every sender is gone
    auto& control = *command.value;
    // Pause and Resume send the host's outcome back and go on serving, also after a failure, so
    // the caller may try again. Stop alone ends the loop from within.
    switch (control.kind) {
      case StreamControlKind::Pause: {
        log::info(T, "pausing audio stream...");
        auto paused = stream->pause();
        if (paused.ok()) {
          log::info(T, "audio stream paused successfully");
        } else {
          log::error(T, "failed to pause stream: {}", paused.error().text);
        }
        control.reply.send(as_text(std::move(paused)));
        break;
      }
      case StreamControlKind::Resume: {
        log::info(T, "resuming audio stream...");
        auto played = stream->play();
        if (played.ok()) {
          log::info(T, "audio stream resumed successfully");
        } else {
          log::error(T, "failed to resume stream: {}", played.error().text);
        }
        control.reply.send(as_text(std::move(played)));
        break;
      }
      case StreamControlKind::Stop: {
        log::info(T, "stopping audio stream...");
        // A failed pause is only logged, because the stream is closed next in any case. The close
        // comes before the reply, so whoever reads the answer finds no stream left.
        if (auto paused = stream->pause(); !paused.ok()) {
          log::error(T, "failed to pause stream: {}", paused.error().text);
        }
        stream.reset();
        control.reply.send(base::ok());
        log::info(T, "audio stream stopped and cleaned up");
        return;
      }
    }
  }
}

void run_stream_thread(StreamThreadState st) {
  const auto label = st.device->to_string();
  log::info(T, "Starting audio stream thread for device: {}", label);
  log::info(T, "Building audio input stream for device: {} - this may trigger permission request",
            label);

  // Declared first and so destroyed last: the stream's callback and the publisher both use it by
  // address.
  CaptureQueue queue(st.config.channels);
  std::unique_ptr<platform::AudioStream> stream;
  {
    // Declared after the queue and before the stream's scope ends, so that it stops (and
    // drains) only once the stream is closed and no callback can push any more.
    std::jthread publisher([&queue, &st](std::stop_token stop) {
      // This thread borrows `queue` and `st`. The jthread's destructor joins it at the end of the
      // inner scope, before either of them goes.
      base::set_thread_name("pellix-capture");
      st.host->raise_audio_thread("pellix-capture");
      run_publisher(stop, queue, st.sample_tx, !st.device->is_output);
    });
    // Each return below runs this first. Closing the stream ends the pushes, the stop request lets
    // the publisher leave after a last drain, and wake gets it out of its wait; without the wake
    // the join at the end of the scope might not finish. After a Stop the stream is already closed
    // and the reset does nothing.
    auto stop_publisher = [&] {
      stream.reset();
      publisher.request_stop();
      queue.wake();
    };

    // A placeholder error that each branch below replaces.
    base::Result<std::unique_ptr<platform::AudioStream>> built = base::Err(std::string());
    if (st.device->is_output) {
      log::debug(T, "Creating monitor stream for: {}", label);
      built = build_stream(st, &queue, label, true);
      if (built.ok()) {
        log::info(T, "System audio loopback stream created successfully");
      } else {
        log::warn(T, "Loopback failed, using fallback: {}", built.error());
        // The second try opens the same device with the same configuration as an ordinary input
        // stream. If it fails too, its error is the one reported below; the loopback's is in the
        // warning above.
        built = build_stream(st, &queue, label, false);
      }
    } else {
      built = build_stream(st, &queue, label, false);
    }
    // init_audio_stream does not wait for this point, so a failure to build or start the stream
    // reaches the log and not its caller.
    if (!built.ok()) {
      log::error(T, "Failed to create audio stream: {}", built.error());
      stop_publisher();
      return;
    }
    stream = std::move(built).value();

    log::info(T, "About to start audio stream for device: {} - this may trigger permission request",
              label);
    if (auto played = stream->play(); !played.ok()) {
      log_play_failure(label, played.error());
      stop_publisher();
      return;
    }
    log::info(T, "Audio stream started successfully for device: {} - permission granted", label);
    // Comes back after Stop, with the stream already closed, or when the control channel has
    // closed, which leaves the closing to stop_publisher.
    serve_controls(st, stream);
    stop_publisher();
  }
}

// Queues the command and does not wait for its answer. `reply` is filled only when the command was
// accepted, so the caller must check the status before it uses it.
base::Status<std::string> send_control(
    const AudioStreamHandle& handle, StreamControlKind kind,
    std::optional<base::OneshotReceiver<base::Status<std::string>>>& reply) {
  auto [tx, rx] = base::make_oneshot<base::Status<std::string>>();
  if (!handle.control_tx) return base::Err(std::string(kClosedChannelError));
  auto control_tx = *handle.control_tx;  // a handle onto the same channel
  if (control_tx.try_send(StreamControl{kind, std::move(tx)}) != base::SendStatus::ok) {
    return base::Err(std::string(kClosedChannelError));
  }
  reply.emplace(std::move(rx));
  return base::ok();
}

// How long pause and resume wait for the stream thread's answer. The thread answers as soon
// as the host has (the host bounds its own waits), so this only catches a wedged thread.
constexpr auto kControlReplyTimeout = std::chrono::seconds(10);

base::Status<std::string> pause_or_resume(const AudioStreamHandle& handle, bool pause) {
  const char* verb = pause ? "pause" : "resume";
  // Set by a lost device and also by stop_stream, so after either no further command is sent.
  if (handle.disconnected->load()) {
    log::info(T, "Stream is already disconnected, cannot {}", verb);
    return base::Err(std::string("Stream is disconnected"));
  }
  std::optional<base::OneshotReceiver<base::Status<std::string>>> reply;
  auto sent =
      send_control(handle, pause ? StreamControlKind::Pause : StreamControlKind::Resume, reply);
  if (!sent.ok()) {
    log::error(T, "Failed to send {} command to stream: {}", verb, sent.error());
    return base::Err(std::string("Stream control channel is closed"));
  }
  // Besides success there are three outcomes: no answer within 10 seconds, a reply dropped
  // unanswered, and the host's own error. A timeout does not withdraw the command, which may still
  // be carried out later.
  auto [status, answer] = reply->recv_for(kControlReplyTimeout);
  if (status == base::OneshotStatus::timeout) {
    return base::Err(
        fmt::format("Failed to {} stream: {}", verb, "no answer from the stream thread"));
  }
  if (status == base::OneshotStatus::closed) return base::Err(std::string("reply channel closed"));
  if (!answer->ok())
    return base::Err(fmt::format("Failed to {} stream: {}", verb, answer->error()));
  return base::ok();
}

}  // namespace

// ---- handles and their operations -----------------------------------------------------------

JoinSlot::~JoinSlot() {
  // Destroying a joinable std::thread terminates the program, so it is joined here unless
  // join_capture_thread has taken it already. The join lasts until the stream thread has shut
  // down, which needs a Stop or a closed control channel beforehand.
  if (thread && thread->joinable()) {
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();  // cannot happen: the stream thread holds no handle; never self-join
    } else {
      thread->join();
    }
  }
}

AudioStreamHandle::~AudioStreamHandle() {
  control_tx.reset();  // closes the control channel first, so the thread can end
  thread.reset();      // the last holder of the slot joins it
}

base::Result<AudioStreamHandle> init_audio_stream(std::shared_ptr<platform::AudioHost> host,
                                                  std::shared_ptr<const AudioDeviceSpec> device,
                                                  std::shared_ptr<std::atomic<bool>> running) {
  log::info(T, "Initializing audio stream for device: {}", device->to_string());
  // The thread's sender and the handle's are copies of one; the second is made before the first is
  // moved into the thread's state.
  SampleSender thread_sender(CAPTURE_BROADCAST_CAPACITY);
  auto handle_sender = std::make_shared<SampleSender>(thread_sender);

  auto found = find_device_config(*host, *device);
  if (!found.ok()) {
    log::error(T, "Failed to get device and config: {}", found.error());
    return base::Err(fmt::format("Failed to initialize audio device: {}", found.error()));
  }
  auto [device_object, config] = std::move(found).value();
  auto own_name = device_object->name();
  if (!own_name.ok()) return base::Err(own_name.error());
  log::info(T, "Successfully got device and config for: {}", *own_name);

  // For inputs only. A default configuration or a list that cannot be read is logged and passed
  // over, since find_device_config has already settled on a configuration; a list that is read and
  // empty ends the call.
  if (!device->is_output) {
    if (auto def = device_object->default_input_config(); def.ok()) {
      log::info(T, "Default input config: {}", platform::describe(*def));
    } else {
      log::error(T, "Failed to get default input config: {}", def.error());
      log::warn(T, "Continuing with custom config despite default config error");
    }
    if (auto ranges = device_object->supported_input_configs(); ranges.ok()) {
      if (ranges->empty()) {
        log::error(T, "No supported input configurations available for this device");
        return base::Err(fmt::format("No supported input configurations available for device: {}",
                                     device->name));
      }
      log::info(T, "Device has {} supported input configurations", ranges->size());
    } else {
      log::error(T, "Failed to get supported input configs: {}", ranges.error());
    }
  }
  log::info(T, "[{} DEVICE] '{}' - Sample rate: {}Hz, Channels: {}, Format: {}",
            device->is_output ? "SYSTEM AUDIO" : "MICROPHONE", device->name, config.sample_rate,
            config.channels, platform::sample_format_name(config.format));

  // The stream must not keep the running flag alive: this function's own share is dropped and the
  // thread gets a weak reference.
  std::weak_ptr<std::atomic<bool>> weak_running = running;
  running.reset();
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  // The bound is the largest size_t, so try_send does not fail for want of room and a failed send
  // can be reported as a closed channel.
  auto [control_tx, control_rx] =
      base::make_channel<StreamControl>(std::numeric_limits<std::size_t>::max());
  auto slot = std::make_shared<JoinSlot>();

  StreamThreadState state{
      std::move(control_rx),    device, disconnected, weak_running, device_object,
      std::move(thread_sender), config, host};
  try {
    base::MutexLock lock(slot->mutex);  // a new slot: nobody else holds it yet
    // The closure takes the flag and not the slot, because a thread that held its own slot could
    // come to run JoinSlot's destructor on itself. An exception leaving the closure would
    // terminate the program; it is caught and kept in the flag, which join_capture_thread reads.
    slot->thread.emplace([state = std::move(state), abnormal = slot->ended_abnormally]() mutable {
      base::set_thread_name("pellix-stream");
      try {
        run_stream_thread(std::move(state));
      } catch (const std::exception& e) {
        abnormal->store(true);
        log::error(T, "audio stream thread failed: {}", e.what());
      } catch (...) {
        abnormal->store(true);
        log::error(T, "audio stream thread failed");
      }
    });
  } catch (const std::system_error& e) {
    // std::thread throws this when the system cannot start a thread. The slot is then empty, so
    // there is nothing to join.
    return base::Err(fmt::format("Failed to start the audio stream thread: {}", e.what()));
  }

  AudioStreamHandle handle;
  handle.control_tx.emplace(std::move(control_tx));
  // A device asked for by name alone carries the id of the one found from here on.
  if (device->id.empty() && !device_object->id().empty()) {
    // The spec is shared and const, so the id goes into a copy. The stream thread keeps the
    // earlier spec, of which it uses the name and the kind.
    auto found_spec = *device;
    found_spec.id = device_object->id();
    device = std::make_shared<const AudioDeviceSpec>(std::move(found_spec));
  }
  handle.device = std::move(device);
  handle.sample_tx = std::move(handle_sender);
  handle.disconnected = std::move(disconnected);
  handle.thread = std::move(slot);
  handle.config = config;
  return handle;
}

base::Status<std::string> join_capture_thread(const std::shared_ptr<JoinSlot>& slot) {
  if (!slot) return base::ok();
  // Held through the join: a second caller waits here until the thread has ended, then finds the
  // slot empty and returns ok.
  base::MutexLock lock(slot->mutex);
  if (!slot->thread) return base::ok();
  std::thread thread = std::move(*slot->thread);
  slot->thread.reset();
  if (thread.joinable()) thread.join();
  // Read after the join, when the thread can no longer set it. The caller that did the joining is
  // the one that learns of the failure.
  if (slot->ended_abnormally->load()) return base::Err(std::string("failed to join stream thread"));
  return base::ok();
}

base::Status<std::string> stop_stream(const AudioStreamHandle& handle) {
  // Set before the command is sent, so that pause_stream and resume_stream refuse from here on,
  // even while the stream is still being closed.
  handle.disconnected->store(true);
  std::optional<base::OneshotReceiver<base::Status<std::string>>> reply;
  auto sent = send_control(handle, StreamControlKind::Stop, reply);
  // When the command cannot be sent the call returns without joining; the thread stays in its
  // slot, whose destructor joins it.
  if (!sent.ok()) return sent;
  return join_capture_thread(handle.thread);  // the reply is not read: the end is the answer
}

base::Status<std::string> pause_stream(const AudioStreamHandle& handle) {
  return pause_or_resume(handle, true);
}

base::Status<std::string> resume_stream(const AudioStreamHandle& handle) {
  return pause_or_resume(handle, false);
}

}  // namespace audio_core

}  // namespace app_lib
