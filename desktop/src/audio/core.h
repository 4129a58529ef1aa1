// The audio core: capture devices and capture streams over a platform::AudioHost.
//
// Devices: `AudioDeviceSpec` (also `DeviceId`) names one device by its friendly name and
// direction; the pages name it as "{name} (input)" or "{name} (output)" (parse_device_id).
// Nothing is cached: every call asks the host afresh. The device functions hold no state and
// may run on any thread at once; each blocks for at most the host's time-out (about 2 s on
// PulseAudio), so get_default_mic_name may call them on the UI thread.
//
// Streams: init_audio_stream opens one capture stream and answers its AudioStreamHandle at
// once, without waiting for the stream to be built. The stream belongs to its own thread
// ("stream thread"), which builds and plays it and then serves pause, resume and stop sent
// over the handle's control channel. The host's data callback converts each buffer to float
// mono and hands it, without locking, allocating or blocking, to a lock-free ring; the
// stream's publisher thread takes it from there and publishes it as one block on the
// handle's sample broadcast. How to use a handle (what the recording service and the
// pipeline rely on):
//   auto handle = audio_core::init_audio_stream(host, device, running);   // on a worker
//   auto rx = handle->subscribe();             // sees blocks published from now on
//   handle->sample_rate();                     // Hz of every block
//   audio_core::pause_stream(*handle);         // cork; fails once `disconnected` is set
//   audio_core::resume_stream(*handle);
//   audio_core::stop_stream(*handle);          // stops and joins the stream thread
//   handle->disconnected->load();              // the device went away (or stop was called)
// Pause, resume and stop block their caller until the stream thread answers; call them from
// a runtime worker (stop joins a thread: the blocking pool suits it best), never from the UI
// thread or with a state lock held that the stream thread could need (it needs none).
//
// Log target of everything here: "app_lib::audio::core".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/captured_block.h"
#include "base/broadcast.h"
#include "base/channel.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "platform/audio_host.h"

namespace app_lib {

// One capture device: its name as the host reports it (without a kind suffix), whether it
// is an output (captured by loopback), and the host's own id of it where known (a device
// found by the host has one; one named by a page has none). Devices with one name are told
// apart by the id. Immutable once made; shared by reference count.
struct AudioDeviceSpec {
  std::string name;
  bool is_output = false;
  std::string id{};

  // "{name} (input)" or "{name} (output)": the pages' form and the label of log lines.
  std::string to_string() const;
  bool operator==(const AudioDeviceSpec&) const = default;
};
using DeviceId = AudioDeviceSpec;

namespace audio_core {

inline constexpr std::string_view kLogTarget = "app_lib::audio::core";
// Blocks a sample broadcast holds at most.
inline constexpr std::size_t CAPTURE_BROADCAST_CAPACITY = 500'000;

// One published block: mono float samples at the stream's sample rate and, where the host
// knows it, when its first sample was captured.
using SampleBlock = CapturedBlock;
using SampleSender = base::BroadcastSender<SampleBlock>;
using SampleReceiver = base::BroadcastReceiver<SampleBlock>;

// ---- devices --------------------------------------------------------------------------------

// "{name} (input)" / "{name} (output)" back to a device. Errors: "Device name cannot be
// empty", "Device type (input/output) not specified in the name".
base::Result<AudioDeviceSpec> parse_device_id(std::string_view text);

// The system's default input device. Errors: "No default input device found", or the host's
// text for a name that cannot be read.
base::Result<AudioDeviceSpec> default_input_device_name(platform::AudioHost& host);
// The same for the output (asked twice before it gives up). "No default output device found".
base::Result<AudioDeviceSpec> default_output_device_name(platform::AudioHost& host);

// Every input device, then every output device; devices whose name cannot be read are left
// out; when the host lists none, the default input and output devices. Never fails.
std::vector<AudioDeviceSpec> enumerate_devices(platform::AudioHost& host);
// The host's list as the stream code knows it (the same as enumerate_devices here).
std::vector<AudioDeviceSpec> select_host(platform::AudioHost& host);
// select_host's list, then every endpoint whose exact name is not listed yet, as an output.
base::Result<std::vector<AudioDeviceSpec>> list_input_devices(platform::AudioHost& host);

// The sample rate chosen from a range: 44,100 Hz when the range holds it, else its maximum.
std::uint32_t choose_sample_rate(const platform::ConfigRange& range);
// The choice among ranges (in the host's order): the first F32 stereo range, else the first
// F32 range, else the first range; each narrowed by choose_sample_rate and logged. None for
// an empty list.
std::optional<platform::StreamConfig> choose_config(
    const std::vector<platform::ConfigRange>& ranges, bool is_output);

struct DeviceConfig {
  platform::DevicePtr device;
  platform::StreamConfig config;
};
// Finds the device (exact name or substring, case counts; an empty name matches the first)
// and its configuration; falls back to the default device of its kind. See the .cpp for the
// asymmetry between inputs (default configuration first; a matching device without one ends
// the search) and outputs (ranges first; the search goes on).
base::Result<DeviceConfig> find_device_config(platform::AudioHost& host,
                                              const AudioDeviceSpec& device);

// ---- streams --------------------------------------------------------------------------------

enum class StreamControlKind { Stop, Pause, Resume };
// One command to a stream thread; the thread answers on `reply` (ok, or the host's error
// text for pause and resume; Stop always answers ok, once the stream is closed).
struct StreamControl {
  StreamControlKind kind;
  base::OneshotSender<base::Status<std::string>> reply;
};

// Where a stream thread's handle waits to be joined. `join_capture_thread` takes it out.
struct JoinSlot {
  base::Mutex mutex;
  std::optional<std::thread> thread GUARDED_BY(mutex);
  std::shared_ptr<std::atomic<bool>> ended_abnormally = std::make_shared<std::atomic<bool>>(false);
  JoinSlot() = default;
  JoinSlot(const JoinSlot&) = delete;
  JoinSlot& operator=(const JoinSlot&) = delete;
  // Joins a thread still in the slot (its control channel is closed by then, so it ends).
  ~JoinSlot();
};

// One open capture stream. Move-only; the recording keeps it behind a shared_ptr. Releasing
// the last holder without a stop closes the control channel: the stream thread then closes
// the stream and ends, and the release waits for it.
struct AudioStreamHandle {
  // The one sending end of the control channel (unbounded; the stream thread receives).
  std::optional<base::Sender<StreamControl>> control_tx;
  std::shared_ptr<const AudioDeviceSpec> device;
  // Keeps the broadcast open while the handle exists; subscribe through it.
  std::shared_ptr<SampleSender> sample_tx;
  // False when opened; set (never reset) by stop_stream and when the device goes away.
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<JoinSlot> thread;
  platform::StreamConfig config;

  AudioStreamHandle() = default;
  AudioStreamHandle(AudioStreamHandle&&) = default;
  AudioStreamHandle& operator=(AudioStreamHandle&&) = default;
  ~AudioStreamHandle();

  // A receiver of the blocks published after this call.
  SampleReceiver subscribe() const { return sample_tx->subscribe(); }
  std::uint32_t sample_rate() const { return config.sample_rate; }
};

// Opens a capture stream on `device` (loopback when it is an output) for the recording whose
// running flag is `running` (kept only weakly: a permission error clears it while it exists).
// Chooses the device and configuration, starts the stream thread and answers at once; a
// stream that then fails to build or play shows only as a source that delivers no blocks.
// Errors: "Failed to initialize audio device: {}", "No supported input configurations
// available for device: {}", the host's name error.
base::Result<AudioStreamHandle> init_audio_stream(std::shared_ptr<platform::AudioHost> host,
                                                  std::shared_ptr<const AudioDeviceSpec> device,
                                                  std::shared_ptr<std::atomic<bool>> running);

// What stop_stream answers for a stream whose thread had already ended.
inline constexpr std::string_view kClosedChannelError = "sending on a closed channel";

// Sets `disconnected`, sends Stop and joins the stream thread (returns once it has ended and
// every block it captured is published). Errors: kClosedChannelError when the thread had
// already ended (nothing is joined then), "failed to join stream thread".
base::Status<std::string> stop_stream(const AudioStreamHandle& handle);
// Errors: "Stream is disconnected", "Stream control channel is closed", "Failed to pause
// stream: {}" / "Failed to resume stream: {}".
base::Status<std::string> pause_stream(const AudioStreamHandle& handle);
base::Status<std::string> resume_stream(const AudioStreamHandle& handle);

// Takes the thread out of the slot and joins it: ok (also for an empty slot), or "failed to
// join stream thread" when the thread ended by an exception.
base::Status<std::string> join_capture_thread(const std::shared_ptr<JoinSlot>& slot);

// ---- what the stream thread's callbacks do (exposed for tests and the benchmark) -----------

// The error callback's decision by the error's kind: a lost device sets `disconnected`; a
// refused permission or access clears `running` while it exists; any other kind is logged.
struct StreamErrorContext {
  std::string label;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::weak_ptr<std::atomic<bool>> running;
};
void audio_stream_error_callback(const StreamErrorContext& context,
                                 const platform::StreamError& error);

// The path of one delivered buffer: the data callback converts and down-mixes it into a
// lock-free ring (push: never locks, allocates or blocks; a full ring drops the buffer and
// counts it), and the stream's publisher thread pops it as one block (pop allocates it).
class CaptureQueue {
 public:
  // Room for about 20 s of 48 kHz mono and 16,384 blocks.
  explicit CaptureQueue(std::uint16_t channels, std::size_t sample_capacity = 1u << 20,
                        std::size_t block_capacity = 1u << 14);
  CaptureQueue(const CaptureQueue&) = delete;
  CaptureQueue& operator=(const CaptureQueue&) = delete;
  ~CaptureQueue();

  // Producer (the host's audio thread). False when the ring had no room (buffer dropped).
  // `captured_at`: when the buffer's first frame was captured; the popped block carries it.
  bool push(const float* samples, std::size_t n,
            std::optional<platform::CaptureTime> captured_at = std::nullopt);
  bool push(const std::int16_t* samples, std::size_t n,
            std::optional<platform::CaptureTime> captured_at = std::nullopt);
  // Consumer. The oldest queued block, or none.
  std::optional<SampleBlock> pop();
  // Consumer: waits until something was pushed after `seen` (a value of sequence()) or wake()
  // was called.
  std::uint32_t sequence() const;
  void wait(std::uint32_t seen) const;
  void wake();
  // Buffers dropped for want of room so far.
  std::uint64_t dropped() const;

 private:
  template <class S>
  bool push_impl(const S* samples, std::size_t n, std::optional<platform::CaptureTime> captured_at);
  struct Rings;
  const std::uint16_t channels_;
  std::unique_ptr<Rings> rings_;
};

}  // namespace audio_core

}  // namespace app_lib
