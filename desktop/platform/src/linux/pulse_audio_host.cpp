// AudioHost over libpulse. One threaded main loop and one context per host; every callback of
// libpulse runs on the loop's thread with the loop lock held. Callers never wait with the loop
// lock held: they start an operation under the lock, then wait on their own condition
// variable with a deadline, and cancel the operation (under the lock) when it passes, after
// which libpulse calls nothing of it again.
#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/audio_host_pulse.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "platform::pulse";

// The main loop, shared by the host and its streams so that it outlives both.
struct Loop {
  pa_threaded_mainloop* loop = nullptr;
  // Our record streams that are connected and have had no byte yet, by the server's index;
  // guarded by the loop lock. A sink restarted under them costs them nothing (look_at_sink).
  std::set<std::uint32_t> silent_streams;
  Loop() {
    loop = pa_threaded_mainloop_new();
    if (loop && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
  }
  ~Loop() {
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
};

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A flag set from a libpulse callback and awaited with a deadline.
struct Signal {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void set() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex);
    return cv.wait_until(lock, deadline, [&] { return done; });
  }
};

// A stream error from the context's error number: its kind, and the words of the log lines.
StreamError stream_error(int error) {
  switch (error) {
    case PA_ERR_KILLED:
    case PA_ERR_NOENTITY:
      return {StreamErrorKind::device_lost,
              fmt::format("The requested device is no longer available ({})", pa_strerror(error))};
    case PA_ERR_ACCESS:
      return {StreamErrorKind::access_denied, pa_strerror(error)};  // "Access denied"
    case PA_ERR_BUSY:
      return {StreamErrorKind::busy, pa_strerror(error)};
    case PA_ERR_NOTSUPPORTED:
      return {StreamErrorKind::format_not_supported, pa_strerror(error)};
    default:
      return {StreamErrorKind::other, pa_strerror(error)};
  }
}

std::string error_text(int error) { return stream_error(error).text; }

std::string timeout_text() { return "Timed out waiting for the sound server"; }

struct SourceEntry {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};
struct SinkEntry {
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec spec{};
};
struct Snapshot {
  std::string default_source;
  std::string default_sink;
  std::vector<SourceEntry> sources;  // monitors left out
  std::vector<SinkEntry> sinks;
};

class PulseDevice : public AudioDevice {
 public:
  PulseDevice(Direction direction, std::string source, std::string description, pa_sample_spec spec)
      : direction_(direction),
        source_(std::move(source)),
        description_(std::move(description)),
        spec_(spec) {}
  Direction direction() const override { return direction_; }
  base::Result<std::string> name() const override {
    return description_.empty() ? source_ : description_;
  }
  // The source's name is the server's own and unique, where descriptions may repeat.
  std::string id() const override { return source_; }
  base::Result<StreamConfig> default_input_config() const override {
    return config_for(Direction::input);
  }
  base::Result<StreamConfig> default_output_config() const override {
    return config_for(Direction::output);
  }
  base::Result<std::vector<ConfigRange>> supported_input_configs() const override {
    return ranges_for(Direction::input);
  }
  base::Result<std::vector<ConfigRange>> supported_output_configs() const override {
    return ranges_for(Direction::output);
  }
  // The source a capture stream records: the source itself, or the sink's monitor.
  const std::string& source() const { return source_; }

 private:
  base::Result<StreamConfig> config_for(Direction d) const {
    if (d != direction_) {
      return base::Err(std::string(d == Direction::input ? "The device does not support input"
                                                         : "The device does not support output"));
    }
    return StreamConfig{static_cast<std::uint16_t>(spec_.channels), spec_.rate, std::nullopt,
                        SampleFormat::F32};
  }
  base::Result<std::vector<ConfigRange>> ranges_for(Direction d) const {
    if (d != direction_) return std::vector<ConfigRange>{};
    return std::vector<ConfigRange>{{static_cast<std::uint16_t>(spec_.channels), spec_.rate,
                                     spec_.rate, std::nullopt, SampleFormat::F32}};
  }
  const Direction direction_;
  const std::string source_;
  const std::string description_;
  const pa_sample_spec spec_;
};

base::Result<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      break;
  }
  return base::Err(fmt::format("Unsupported sample format: {}", sample_format_name(format)));
}

// A sink found rendered far ahead of the latency asked for, and the figures for the log.
struct SinkRestart {
  std::uint32_t sink = PA_INVALID_INDEX;
  std::string name;
  pa_usec_t ahead_ms = 0;
  pa_usec_t latency_ms = 0;
  // Our streams that read the monitor, directly or through a source remapped from it, and had
  // nothing yet: the restart is asked for only while they still have nothing.
  std::vector<std::uint32_t> spared;
};

// The length of a capture fragment and of the buffers delivered.
constexpr std::uint64_t kFragmentMs = 100;
// The fragment asked for while a sink restarts (restart_sink): a null sink loses what it renders
// at its resume, one latency's worth, for every stream on its monitor.
constexpr std::uint64_t kRestartFragmentMs = 10;

class PulseStream : public AudioStream {
 public:
  PulseStream(std::shared_ptr<Loop> loop, std::chrono::milliseconds timeout, DataCallback on_data,
              ErrorCallback on_error)
      : loop_(std::move(loop)),
        timeout_(timeout),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    LoopLock lock(loop_->loop);
    if (!stream_) return;
    if (silent_index_ != PA_INVALID_INDEX) loop_->silent_streams.erase(silent_index_);
    flush_pending();
    if (timing_op_) pa_operation_unref(timing_op_);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  // Connects the record stream, corked; waits until it is ready or failed.
  base::Status<std::string> connect(pa_context* context, const std::string& source,
                                    const pa_sample_spec& spec, bool monitor) {
    Signal ready;
    {
      LoopLock lock(loop_->loop);
      pa_channel_map map;
      // WAVE order: front left and front right come first for every channel count, which the
      // capture's down-mix relies on; the server remaps the device's channels by position.
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);
      stream_ = pa_stream_new(context, "Pellix capture", &spec, &map);
      if (!stream_) return base::Err(error_text(pa_context_errno(context)));
      sample_size_ = pa_sample_size(&spec);
      bytes_per_second_ = static_cast<double>(pa_bytes_per_second(&spec));
      connect_signal_ = &ready;
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      // 100 ms fragments, which a recorder of 30 s chunks can afford: with adjusted latency the
      // stream does not ask the device for a 10 ms latency, and its buffers come ten a second.
      const pa_buffer_attr attr = fragments(kFragmentMs, spec);
      pending_.assign(attr.fragsize, 0);
      pending_length_ = 0;
      // The server's timing (kept current by the auto updates) gives each buffer its capture
      // time.
      const auto flags = static_cast<pa_stream_flags_t>(
          PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
      source_ = source;
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        connect_signal_ = nullptr;
        return base::Err(error_text(pa_context_errno(context)));
      }
    }
    const bool answered = ready.wait_until(Clock::now() + timeout_);
    {
      LoopLock lock(loop_->loop);
      connect_signal_ = nullptr;
      if (!answered) return base::Err(timeout_text());
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) return base::Err(connect_error_);
      silent_index_ = pa_stream_get_index(stream_);
      loop_->silent_streams.insert(silent_index_);
    }
    if (monitor) look_at_sink();
    return base::ok();
  }

  base::Status<StreamError> play() override { return cork(false); }

  // Buffer attributes of record fragments of `ms`, the rest the server's.
  static pa_buffer_attr fragments(std::uint64_t ms, const pa_sample_spec& spec) {
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(ms * PA_USEC_PER_MSEC, &spec));
    return attr;
  }
  base::Status<StreamError> pause() override {
    {
      LoopLock lock(loop_->loop);
      flush_pending();  // what was captured before the pause is not held back
    }
    return cork(true);
  }

 private:
  struct CorkWait {
    PulseStream* stream = nullptr;
    bool corked = false;
    Signal signal;
    int success = 0;
  };

  base::Status<StreamError> cork(bool corked) {
    auto wait = std::make_shared<CorkWait>();
    pa_operation* op = nullptr;
    {
      LoopLock lock(loop_->loop);
      if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        if (failed_) return base::Err(*failed_);
        return base::Err(StreamError{StreamErrorKind::other, "The stream is not ready"});
      }
      // The timing read while the stream stood still describes no capture (see capture_time).
      timing_current_ = false;
      wait->stream = this;
      wait->corked = corked;
      op = pa_stream_cork(stream_, corked ? 1 : 0, &PulseStream::on_cork, wait.get());
      if (!op) return base::Err(stream_error(pa_context_errno(pa_stream_get_context(stream_))));
      if (!corked) restart_sink();
    }
    const bool answered = wait->signal.wait_until(Clock::now() + timeout_);
    LoopLock lock(loop_->loop);
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!answered) return base::Err(StreamError{StreamErrorKind::other, timeout_text()});
    if (!wait->success)
      return base::Err(stream_error(pa_context_errno(pa_stream_get_context(stream_))));
    return base::ok();
  }

  // On the loop thread, before any byte captured after the uncork is read.
  static void on_cork(pa_stream*, int success, void* userdata) {
    auto* wait = static_cast<CorkWait*>(userdata);
    if (success && !wait->corked) wait->stream->awaiting_data_ = true;
    wait->success = success;
    wait->signal.set();
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED) {
      auto error = stream_error(pa_context_errno(pa_stream_get_context(stream)));
      if (self->connect_signal_) {
        self->connect_error_ = error.text;
      } else if (!self->failed_ && self->on_error_) {
        self->on_error_(error);
      }
      self->failed_ = std::move(error);
    }
    if (self->connect_signal_ && state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED) {
      self->connect_signal_->set();
    }
  }

  // A monitor hands a new stream only what its sink renders from then on, and a sink whose
  // players asked for no low latency (a media player with a long buffer, the server's
  // module-sine) has rendered up to its whole latency ahead, 2 s for a null sink. Our request
  // lowers the sink's latency, but a null sink renders nothing more until it has played out
  // what it rendered (a device's sink rewinds to the lower latency at once): the stream's first
  // audio would come up to 2 s after the start. A suspend and resume has it render again from
  // then on; what it renders at the resume is lost to every stream on its monitor (restart_sink
  // keeps that to 10 ms). That is asked for only where the sink is abstract (a null sink: no
  // device plays it, so no one hears the pause, and its players go on from where they were),
  // is rendered more than 20 ms ahead (at our latency a null sink is up to a fragment ahead:
  // its next render would come up to 100 ms after the start), what plays into it keeps time
  // with nothing else (on_player) and no other stream runs on its monitor (on_reader). Looked
  // at once the stream is connected (corked, its latency already asked for); bounded by the
  // time-out.
  void look_at_sink() {
    SinkLook looked;
    {
      LoopLock lock(loop_->loop);
      const std::uint32_t source = pa_stream_get_device_index(stream_);
      if (source == PA_INVALID_INDEX) return;
      looked.own = pa_stream_get_index(stream_);
      looked.client = pa_context_get_index(pa_stream_get_context(stream_));
      looked.silent = &loop_->silent_streams;
      looked.op = pa_context_get_source_info_by_index(pa_stream_get_context(stream_), source,
                                                      &PulseStream::on_monitor, &looked);
      if (!looked.op) return;
    }
    const bool answered = looked.signal.wait_until(Clock::now() + timeout_);
    // Under the lock no answer is being handled; a cancelled operation calls nothing again.
    LoopLock lock(loop_->loop);
    if (!answered && pa_operation_get_state(looked.op) == PA_OPERATION_RUNNING)
      pa_operation_cancel(looked.op);
    pa_operation_unref(looked.op);
    if (answered) restart_ = looked.restart;
  }

  struct SinkLook {
    pa_operation* op = nullptr;  // the one on its way; replaced by the next of the chain
    std::uint32_t monitor_of_sink = PA_INVALID_INDEX;
    std::uint32_t monitor = PA_INVALID_INDEX;
    std::uint32_t own = PA_INVALID_INDEX;             // our stream on the monitor
    std::uint32_t client = PA_INVALID_INDEX;          // our connection's client
    const std::set<std::uint32_t>* silent = nullptr;  // Loop::silent_streams
    Signal signal;
    std::optional<SinkRestart> restart;
    std::vector<std::uint32_t> playing_modules;  // modules whose streams play into a sink
    struct Reader {
      std::uint32_t index, source, client, module;
      bool corked;
    };
    std::vector<Reader> readers;         // every record stream of the server
    std::vector<std::uint32_t> feeding;  // modules whose stream reads the monitor
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fed;  // their sources, by module

    // A running reader of ours that has had nothing yet loses nothing at the restart, where the
    // sink still plays out what it rendered before our streams lowered its latency: at that
    // latency it renders every fragment, and its last render may be on its way to the reader
    // (seen 90 ms ahead: the microphone then lost its audio after its first 20 ms).
    bool spares(const Reader& reader) {
      if (reader.corked) return true;
      if (reader.client != client || !silent->contains(reader.index)) return false;
      if (restart->ahead_ms <= restart->latency_ms + kFragmentMs) return false;
      restart->spared.push_back(reader.index);
      return true;
    }
  };

  static void on_monitor(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* looked = static_cast<SinkLook*>(userdata);
    if (eol == 0 && info && info->monitor_of_sink != PA_INVALID_INDEX) {
      looked->monitor_of_sink = info->monitor_of_sink;
      looked->monitor = info->index;
      return;
    }
    pa_operation* next = nullptr;
    if (eol > 0 && looked->monitor_of_sink != PA_INVALID_INDEX)
      next = pa_context_get_sink_info_by_index(context, looked->monitor_of_sink,
                                               &PulseStream::on_sink, looked);
    if (!next) return looked->signal.set();
    pa_operation_unref(looked->op);
    looked->op = next;
  }

  static void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* looked = static_cast<SinkLook*>(userdata);
    if (eol == 0 && info) {
      const char* device_class = pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS);
      const bool abstract = device_class && std::strcmp(device_class, "abstract") == 0;
      const bool opened = info->state == PA_SINK_RUNNING || info->state == PA_SINK_IDLE;
      if (abstract && opened && !(info->flags & PA_SINK_HARDWARE) &&
          (info->flags & PA_SINK_DYNAMIC_LATENCY) &&
          info->latency > 2 * kRestartFragmentMs * PA_USEC_PER_MSEC)
        looked->restart = SinkRestart{info->index,
                                      info->name,
                                      info->latency / PA_USEC_PER_MSEC,
                                      info->configured_latency / PA_USEC_PER_MSEC,
                                      {}};
      return;
    }
    pa_operation* next = nullptr;
    if (eol > 0 && looked->restart)
      next = pa_context_get_sink_input_info_list(context, &PulseStream::on_player, looked);
    if (!next) {
      if (eol < 0) looked->restart.reset();
      return looked->signal.set();
    }
    pa_operation_unref(looked->op);
    looked->op = next;
  }

  // What plays into the sink: only applications' streams and the server's test tone, which
  // keep time with nothing else. A module's stream (a combined sink's output to it, a loopback)
  // keeps the sink in step with another device, which a pause would put out of step for tens
  // of seconds (seen with a combined sink feeding two null sinks): such a sink is left as it is.
  static void on_player(pa_context* context, const pa_sink_input_info* info, int eol,
                        void* userdata) {
    auto* looked = static_cast<SinkLook*>(userdata);
    if (eol != 0) {
      if (eol < 0) looked->restart.reset();
      pa_operation* next = nullptr;
      if (eol > 0 && looked->restart)
        next = pa_context_get_source_output_info_list(context, &PulseStream::on_reader, looked);
      if (!next) return looked->signal.set();
      pa_operation_unref(looked->op);
      looked->op = next;
      return;
    }
    if (!info || !looked->restart) return;
    if (info->owner_module != PA_INVALID_INDEX)
      looked->playing_modules.push_back(info->owner_module);
    if (info->sink != looked->restart->sink) return;
    const bool application = info->client != PA_INVALID_INDEX;
    const bool test_tone = info->driver && std::strcmp(info->driver, "module-sine.c") == 0;
    if (!application && !test_tone) looked->restart.reset();
  }

  // Who else reads the monitor: a stream that runs there and has had audio (another recorder,
  // one of ours) would lose what the sink renders at its resume, so the sink is then left as it
  // is. One of ours that has had nothing yet loses nothing. Nor does a module's stream that
  // only feeds a source of its module (a source remapped from the monitor, as a virtual
  // microphone is) that nothing but such streams of ours read (on_fed_source): our microphone
  // on it, started just before, uncorks it, and left alone that sink had the microphone begin
  // up to its latency (2 s) late.
  static void on_reader(pa_context* context, const pa_source_output_info* info, int eol,
                        void* userdata) {
    auto* looked = static_cast<SinkLook*>(userdata);
    if (eol == 0) {
      if (info)
        looked->readers.push_back(
            {info->index, info->source, info->client, info->owner_module, info->corked != 0});
      return;
    }
    if (eol < 0) looked->restart.reset();
    for (const auto& reader : looked->readers) {
      if (!looked->restart) break;
      if (reader.source != looked->monitor || reader.index == looked->own || looked->spares(reader))
        continue;
      const bool module_stream =
          reader.client == PA_INVALID_INDEX && reader.module != PA_INVALID_INDEX;
      if (module_stream && std::ranges::count(looked->playing_modules, reader.module) == 0)
        looked->feeding.push_back(reader.module);
      else
        looked->restart.reset();
    }
    pa_operation* next = nullptr;
    if (looked->restart && !looked->feeding.empty())
      next = pa_context_get_source_info_list(context, &PulseStream::on_fed_source, looked);
    if (!next) return looked->signal.set();
    pa_operation_unref(looked->op);
    looked->op = next;
  }

  // The sources the modules of the monitor's readers own: each module must own one, and only
  // our streams that have had nothing yet may run on it.
  static void on_fed_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* looked = static_cast<SinkLook*>(userdata);
    if (eol == 0) {
      if (info && info->monitor_of_sink == PA_INVALID_INDEX &&
          std::ranges::count(looked->feeding, info->owner_module) > 0)
        looked->fed.emplace_back(info->owner_module, info->index);
      return;
    }
    if (eol < 0) looked->restart.reset();
    for (const auto module : looked->feeding) {
      if (std::ranges::none_of(looked->fed, [&](const auto& f) { return f.first == module; }))
        looked->restart.reset();
    }
    for (const auto& [module, source] : looked->fed) {
      for (const auto& reader : looked->readers) {
        if (!looked->restart) break;
        if (reader.source == source && !looked->spares(reader)) looked->restart.reset();
      }
    }
    looked->signal.set();
  }

  // Under the loop lock, right after the uncork was asked for: the sink found rendered far
  // ahead at the connection is suspended and resumed, once. Both requests leave together,
  // behind the uncork, so that the resume always follows and the stream already runs when the
  // sink renders again.
  void restart_sink() {
    if (!restart_) return;
    const SinkRestart restart = *std::exchange(restart_, std::nullopt);
    // One of our streams that was spared has had its first audio since: it would lose some.
    for (const auto spared : restart.spared) {
      if (!loop_->silent_streams.contains(spared)) {
        base::log::info(kTarget,
                        "Output {} had rendered {} ms ahead; left as it is, since a stream on "
                        "it has begun to deliver",
                        restart.name, restart.ahead_ms);
        return;
      }
    }
    pa_context* context = pa_stream_get_context(stream_);
    // The sink renders its latency at the resume while its monitor still stands suspended, and
    // that is lost: asked for a 10 ms latency first, it loses 10 ms, not a fragment. The
    // fragment is asked for again once the first bytes came in (on_read).
    const pa_buffer_attr low = fragments(kRestartFragmentMs, *pa_stream_get_sample_spec(stream_));
    if (pa_operation* lowered = pa_stream_set_buffer_attr(stream_, &low, nullptr, nullptr)) {
      pa_operation_unref(lowered);
      restore_fragment_ = true;
    }
    pa_operation* suspend =
        pa_context_suspend_sink_by_index(context, restart.sink, 1, nullptr, nullptr);
    if (!suspend) return;
    pa_operation_unref(suspend);
    if (pa_operation* resume =
            pa_context_suspend_sink_by_index(context, restart.sink, 0, nullptr, nullptr))
      pa_operation_unref(resume);
    base::log::info(kTarget,
                    "Output {} had rendered {} ms ahead (the latency asked for: {} ms); "
                    "suspended and resumed it so that it renders again at that latency",
                    restart.name, restart.ahead_ms, restart.latency_ms);
  }

  // Re-cuts what the server sends into buffers of exactly one fragment (100 ms): depending on
  // the source, the server's packets range from single frames to whole fragments. A hole
  // (no data) carries nothing to deliver and is dropped. Allocates nothing.
  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const auto arrived = Clock::now();
    if (self->silent_index_ != PA_INVALID_INDEX) {
      self->loop_->silent_streams.erase(std::exchange(self->silent_index_, PA_INVALID_INDEX));
    }
    if (self->awaiting_data_) {
      // The source delivers again: a timing taken from now on sees its bytes come in. Asked for
      // at once rather than at the next automatic update, which may be a second away.
      self->awaiting_data_ = false;
      gettimeofday(&self->delivering_since_, nullptr);
      self->first_bytes_at_ = arrived;
      self->stamp_told_ = false;
      self->timing_current_ = true;
      self->timing_asked_at_ = {};
      if (std::exchange(self->restore_fragment_, false)) {
        const pa_buffer_attr attr = fragments(kFragmentMs, *pa_stream_get_sample_spec(stream));
        if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr))
          pa_operation_unref(op);
      }
    }
    self->ask_timing(stream, arrived);
    for (std::size_t readable; (readable = pa_stream_readable_size(stream)) > 0 &&
                               readable != static_cast<std::size_t>(-1);) {
      const auto at = self->capture_time(stream, arrived, readable);
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->append(static_cast<const std::uint8_t*>(data), bytes, at);
      pa_stream_drop(stream);
    }
  }

  // A timing reading is late by up to the server's own step (a server that moves its indices
  // once per processing cycle, as PipeWire's does, by up to a cycle: tens of milliseconds), and
  // the mix keeps the earliest of a stream's readings. The automatic updates come up to 1.5 s
  // apart, too few for the earliest to be near the truth in every few seconds, so a reading is
  // asked for at each fragment, one at a time.
  void ask_timing(pa_stream* stream, Clock::time_point arrived) {
    if (timing_op_) {
      if (pa_operation_get_state(timing_op_) == PA_OPERATION_RUNNING) return;
      pa_operation_unref(timing_op_);
      timing_op_ = nullptr;
    }
    if (!timing_current_ || arrived - timing_asked_at_ < std::chrono::milliseconds(kFragmentMs))
      return;
    timing_asked_at_ = arrived;
    timing_op_ = pa_stream_update_timing_info(stream, nullptr, nullptr);
  }

  // When the next unread byte was captured, on the monotonic clock: by the server's timing
  // (the byte at its write index was captured the source's latency before the time stamp),
  // and never after what the bytes already here allow (they were all captured before they
  // arrived). Without valid timing, that bound alone.
  Clock::time_point capture_time(pa_stream* stream, Clock::time_point arrived,
                                 std::size_t readable) const {
    const auto seconds = [](double s) {
      return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const auto bound = arrived - seconds(static_cast<double>(readable) / bytes_per_second_);
    const pa_timing_info* info = pa_stream_get_timing_info(stream);
    if (!info || info->read_index_corrupt || info->write_index_corrupt) return bound;
    // The byte at the write index is the last captured only while the source delivers: a
    // timing taken while the stream stood still (corked, or uncorked and waiting for the
    // source's first bytes) would place what came after at the time of that reading, too
    // early by as long as it waited (under load, hundreds of milliseconds).
    if (!timing_current_ || pa_timeval_cmp(&info->timestamp, &delivering_since_) < 0) return bound;
    timeval wall_now{};
    gettimeofday(&wall_now, nullptr);
    // The stamp is the server's wall clock; its age carries it to the monotonic clock.
    const double age = static_cast<double>(pa_timeval_diff(&wall_now, &info->timestamp)) / 1e6 *
                       (pa_timeval_cmp(&wall_now, &info->timestamp) >= 0 ? 1.0 : -1.0);
    const double behind_write =
        static_cast<double>(info->write_index - info->read_index) / bytes_per_second_;
    const double ago = age + static_cast<double>(info->source_usec) / 1e6 + behind_write;
    const auto server = Clock::now() - seconds(ago);
    // A stamp far from the bound (a stale or reset timing) is not trusted.
    if (server > bound || bound - server > std::chrono::seconds(10)) return bound;
    if (!std::exchange(stamp_told_, true)) {
      base::log::info(kTarget,
                      "Capture of {} stamped by the server's timing from {:.1f} ms after its "
                      "first bytes, {:.1f} ms before what their arrival allows",
                      source_,
                      std::chrono::duration<double, std::milli>(arrived - first_bytes_at_).count(),
                      std::chrono::duration<double, std::milli>(bound - server).count());
    }
    return server;
  }

  // Under the loop lock. `at`: when the first of `bytes` was captured.
  void append(const std::uint8_t* data, std::size_t bytes, Clock::time_point at) {
    while (bytes > 0) {
      if (pending_length_ == 0) pending_at_ = at;
      const std::size_t take = std::min(bytes, pending_.size() - pending_length_);
      std::memcpy(pending_.data() + pending_length_, data, take);
      at += std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(take) / bytes_per_second_));
      pending_length_ += take;
      data += take;
      bytes -= take;
      if (pending_length_ == pending_.size()) flush_pending();
    }
  }
  void flush_pending() {
    const std::size_t whole = pending_length_ - pending_length_ % sample_size_;
    if (whole > 0 && on_data_) on_data_(pending_.data(), whole / sample_size_, pending_at_);
    pending_length_ = 0;
  }

  const std::shared_ptr<Loop> loop_;
  const std::chrono::milliseconds timeout_;
  const DataCallback on_data_;
  const ErrorCallback on_error_;
  // Guarded by the loop lock:
  pa_stream* stream_ = nullptr;
  std::size_t sample_size_ = 1;
  double bytes_per_second_ = 1.0;
  Clock::time_point pending_at_{};     // when the pending fragment's first byte was captured
  std::vector<std::uint8_t> pending_;  // one fragment
  std::size_t pending_length_ = 0;
  Signal* connect_signal_ = nullptr;
  std::string connect_error_;
  std::optional<StreamError> failed_;  // set once the stream has failed
  // The sink to suspend and resume at the next uncork (look_at_sink), if any.
  std::optional<SinkRestart> restart_;
  bool restore_fragment_ = false;  // the sink restarted at the low fragment, ours not asked back
  // Our index while it is in Loop::silent_streams (connected, no byte read yet).
  std::uint32_t silent_index_ = PA_INVALID_INDEX;
  // Whether the stream runs and its source delivers, and since when (wall clock): only timing
  // taken since then describes the capture.
  bool awaiting_data_ = false;  // uncorked, no byte read since
  bool timing_current_ = false;
  timeval delivering_since_{};
  Clock::time_point first_bytes_at_{};
  std::string source_;                 // the server's name of the source read
  mutable bool stamp_told_ = false;    // the first stamp by the server's timing was logged
  pa_operation* timing_op_ = nullptr;  // the reading asked for at the last fragment, if any
  Clock::time_point timing_asked_at_{};
};

class PulseHost : public AudioHost {
 public:
  explicit PulseHost(PulseHostOptions options)
      : options_(std::move(options)), loop_(std::make_shared<Loop>()) {
    raise_loop_thread();
  }

  ~PulseHost() override {
    if (!loop_->loop) return;
    LoopLock lock(loop_->loop);
    drop_refreshes();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
  }

  base::Result<std::vector<DevicePtr>> devices() override {
    auto snapshot = query();
    if (!snapshot.ok()) return base::Err(snapshot.error());
    std::vector<DevicePtr> out;
    for (auto& s : snapshot->sources) {
      out.push_back(std::make_shared<PulseDevice>(Direction::input, s.name, s.description, s.spec));
    }
    for (auto& s : snapshot->sinks) {
      out.push_back(std::make_shared<PulseDevice>(Direction::output, s.monitor_source,
                                                  s.description, s.spec));
    }
    return out;
  }

  DevicePtr default_input_device() override {
    auto snapshot = query();
    if (!snapshot.ok()) return nullptr;
    for (auto& s : snapshot->sources) {
      if (s.name == snapshot->default_source) {
        return std::make_shared<PulseDevice>(Direction::input, s.name, s.description, s.spec);
      }
    }
    return nullptr;  // none, or the default source is a monitor (not an input)
  }

  DevicePtr default_output_device() override {
    auto snapshot = query();
    if (!snapshot.ok()) return nullptr;
    for (auto& s : snapshot->sinks) {
      if (s.name == snapshot->default_sink) {
        return std::make_shared<PulseDevice>(Direction::output, s.monitor_source, s.description,
                                             s.spec);
      }
    }
    return nullptr;
  }

  std::optional<std::uint64_t> default_device_changes() override {
    if (!watching_.load()) return std::nullopt;
    return default_changes_.load();
  }

  std::optional<CaptureTime> default_news_at() override {
    if (!watching_.load() || default_changes_.load() == 0) return std::nullopt;
    return CaptureTime(Clock::duration(news_at_.load()));
  }

  void ring_on_default_news(std::weak_ptr<base::Doorbell> bell) override {
    std::lock_guard lock(news_bells_mutex_);
    std::erase_if(news_bells_, [](const auto& b) { return b.expired(); });
    news_bells_.push_back(std::move(bell));
  }

  void raise_audio_thread(std::string_view name) override {
    if (options_.thread_priority) options_.thread_priority->raise(current_thread_id(), name);
  }

  base::Result<std::unique_ptr<AudioStream>> build_input_stream(const DevicePtr& device,
                                                                const StreamConfig& config,
                                                                DataCallback on_data,
                                                                ErrorCallback on_error,
                                                                bool) override {
    auto* pulse_device = dynamic_cast<const PulseDevice*>(device.get());
    if (!pulse_device) return base::Err(std::string("Not a device of this host"));
    auto format = pulse_format(config.format);
    if (!format.ok()) return base::Err(format.error());
    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return base::Err(fmt::format("Invalid stream configuration: {}", describe(config)));
    }
    auto context = connect(Clock::now() + options_.timeout);
    if (!context.ok()) return base::Err(context.error());
    auto stream = std::make_unique<PulseStream>(loop_, options_.timeout, std::move(on_data),
                                                std::move(on_error));
    auto connected = stream->connect(*context, pulse_device->source(), spec,
                                     pulse_device->direction() == Direction::output);
    release(*context);
    if (!connected.ok()) return base::Err(connected.error());
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  // The loop thread tells its id from a callback of its own; the priority is asked for from
  // here, so that the loop never waits on the bus.
  void raise_loop_thread() {
    if (!loop_->loop || !options_.thread_priority) return;
    struct Told {
      Signal signal;
      std::int64_t id = 0;
    };
    auto told = std::make_shared<Told>();
    {
      LoopLock lock(loop_->loop);
      pa_mainloop_api_once(
          pa_threaded_mainloop_get_api(loop_->loop),
          [](pa_mainloop_api*, void* userdata) {
            const std::unique_ptr<std::shared_ptr<Told>> held(
                static_cast<std::shared_ptr<Told>*>(userdata));
            (*held)->id = current_thread_id();
            (*held)->signal.set();
          },
          new std::shared_ptr<Told>(told));
    }
    if (told->signal.wait_until(Clock::now() + options_.timeout)) {
      options_.thread_priority->raise(told->id, "pulse-loop");
    }
  }

  // A referenced, ready context (release it with release()), connecting first when needed.
  base::Result<pa_context*> connect(Clock::time_point deadline) {
    if (!loop_->loop)
      return base::Err(std::string("Could not start the sound server's event loop"));
    std::lock_guard connecting(connect_mutex_);
    Signal settled;
    pa_context* context = nullptr;
    {
      LoopLock lock(loop_->loop);
      if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY)
        return pa_context_ref(context_);
      if (context_) {  // lost: start over
        drop_refreshes();
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
      context = pa_context_new(pa_threaded_mainloop_get_api(loop_->loop),
                               options_.application_name.c_str());
      if (!context) return base::Err(std::string("Could not create a sound server context"));
      pa_context_set_state_callback(context, &PulseHost::on_context_state, &settled);
      const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
      if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        auto text = error_text(pa_context_errno(context));
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_unref(context);
        return base::Err(std::move(text));
      }
    }
    const bool answered = settled.wait_until(deadline);
    LoopLock lock(loop_->loop);
    pa_context_set_state_callback(context, nullptr, nullptr);
    if (answered && pa_context_get_state(context) == PA_CONTEXT_READY) {
      context_ = context;
      watch(context_);
      return pa_context_ref(context_);
    }
    auto text = answered ? error_text(pa_context_errno(context)) : timeout_text();
    pa_context_disconnect(context);
    pa_context_unref(context);
    return base::Err(std::move(text));
  }

  void release(pa_context* context) {
    LoopLock lock(loop_->loop);
    pa_context_unref(context);
  }

  // Under the loop lock, on a ready context: the server's news of changed defaults and of
  // devices that come and go counts from here on. A new connection counts as news itself
  // (the defaults may have changed while there was none).
  void watch(pa_context* context) {
    pa_context_set_state_callback(context, &PulseHost::on_watched_state, this);
    pa_context_set_subscribe_callback(context, &PulseHost::on_event, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
    if (pa_operation* op = pa_context_subscribe(context, mask, nullptr, nullptr)) {
      pa_operation_unref(op);
      watching_.store(true);
      news_waiting_ = true;
      news_came_at_ = Clock::now();
      refresh(context);
    }
  }

  static void on_watched_state(pa_context* context, void* userdata) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      auto* self = static_cast<PulseHost*>(userdata);
      self->watching_.store(false);
      self->cached_.reset();
    }
  }

  // Every event makes the copy stale and asks for a new one. A changed default comes as a
  // change of the server, and a device added or removed may move a default too: those are
  // news, told once the new copy is there, so that the news's reader finds the defaults and
  // devices without asking the server. Changes of a device itself (its volume, its ports)
  // leave the defaults alone.
  static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t,
                       void* userdata) {
    auto* self = static_cast<PulseHost*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || kind != PA_SUBSCRIPTION_EVENT_CHANGE) {
      if (!self->news_waiting_) self->news_came_at_ = Clock::now();
      self->news_waiting_ = true;
    }
    self->refresh(context);
  }

  // One copy of the server's defaults and devices on its way, asked for on the loop thread.
  struct Refresh {
    PulseHost* host = nullptr;
    std::uint64_t generation = 0;
    int pending = 3;
    bool failed = false;
    Snapshot snapshot;
    std::array<pa_operation*, 3> ops{};
  };

  // Under the loop lock: asks for a new copy; only the newest one asked for is kept.
  void refresh(pa_context* context) {
    cached_.reset();
    auto r = std::make_unique<Refresh>();
    r->host = this;
    r->generation = ++refresh_generation_;
    r->ops[0] = pa_context_get_server_info(context, &PulseHost::on_refresh_server, r.get());
    r->ops[1] = pa_context_get_source_info_list(context, &PulseHost::on_refresh_source, r.get());
    r->ops[2] = pa_context_get_sink_info_list(context, &PulseHost::on_refresh_sink, r.get());
    if (std::any_of(r->ops.begin(), r->ops.end(), [](pa_operation* op) { return !op; })) {
      for (auto* op : r->ops) {
        if (!op) continue;
        pa_operation_cancel(op);
        pa_operation_unref(op);
      }
      tell_news();  // no copy: the reader asks the server itself
      return;
    }
    refreshes_.push_back(std::move(r));
  }

  // Under the loop lock: one of a refresh's answers came.
  static void refreshed(Refresh* r, bool ok) {
    if (!ok) r->failed = true;
    if (--r->pending > 0) return;
    PulseHost* self = r->host;
    if (!r->failed && r->generation == self->refresh_generation_)
      self->cached_ = std::move(r->snapshot);
    const bool newest = r->generation == self->refresh_generation_;
    std::erase_if(self->refreshes_, [&](const std::unique_ptr<Refresh>& held) {
      if (held.get() != r) return false;
      for (auto* op : held->ops) pa_operation_unref(op);
      return true;
    });
    if (newest) self->tell_news();
  }

  static void on_refresh_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* r = static_cast<Refresh*>(userdata);
    if (info) note_server(r->snapshot, *info);
    refreshed(r, info != nullptr);
  }
  static void on_refresh_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* r = static_cast<Refresh*>(userdata);
    if (eol != 0) return refreshed(r, eol > 0);
    note_source(r->snapshot, *info);
  }
  static void on_refresh_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* r = static_cast<Refresh*>(userdata);
    if (eol != 0) return refreshed(r, eol > 0);
    note_sink(r->snapshot, *info);
  }

  // Under the loop lock: the refreshes still on their way are called off.
  void drop_refreshes() {
    for (auto& r : refreshes_) {
      for (auto* op : r->ops) {
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
      }
    }
    refreshes_.clear();
    cached_.reset();
  }

  // Under the loop lock: the news that came since it was last told, if any.
  void tell_news() {
    if (!news_waiting_) return;
    news_waiting_ = false;
    news_at_.store(news_came_at_.time_since_epoch().count());
    ++default_changes_;
    std::lock_guard lock(news_bells_mutex_);
    for (const auto& b : news_bells_) {
      if (auto bell = b.lock()) bell->ring();
    }
  }

  static void on_context_state(pa_context* context, void* userdata) {
    const auto state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state))
      static_cast<Signal*>(userdata)->set();
  }

  struct Query {
    std::mutex mutex;
    std::condition_variable cv;
    int pending = 3;
    bool failed = false;
    Snapshot snapshot;
    void finish(bool ok) {
      {
        std::lock_guard lock(mutex);
        if (!ok) failed = true;
        --pending;
      }
      cv.notify_all();
    }
  };

  static void note_server(Snapshot& snapshot, const pa_server_info& info) {
    snapshot.default_source = info.default_source_name ? info.default_source_name : "";
    snapshot.default_sink = info.default_sink_name ? info.default_sink_name : "";
  }
  static void note_source(Snapshot& snapshot, const pa_source_info& info) {
    if (info.monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's loopback, not an input
    snapshot.sources.push_back(
        {info.name, info.description ? info.description : "", info.sample_spec});
  }
  static void note_sink(Snapshot& snapshot, const pa_sink_info& info) {
    snapshot.sinks.push_back({info.name, info.description ? info.description : "",
                              info.monitor_source_name ? info.monitor_source_name : "",
                              info.sample_spec});
  }

  static void on_server(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (info) note_server(q->snapshot, *info);
    q->finish(info != nullptr);
  }
  static void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol != 0) return q->finish(eol > 0);
    note_source(q->snapshot, *info);
  }
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<Query*>(userdata);
    if (eol != 0) return q->finish(eol > 0);
    note_sink(q->snapshot, *info);
  }

  // The server's defaults and devices, within one time-out: the copy the subscription keeps
  // where it is current, else asked for.
  base::Result<Snapshot> query() {
    const auto deadline = Clock::now() + options_.timeout;
    auto context = connect(deadline);
    if (!context.ok()) return base::Err(context.error());
    {
      LoopLock lock(loop_->loop);
      if (cached_ && *context == context_) {
        pa_context_unref(*context);
        return *cached_;
      }
    }
    auto q = std::make_shared<Query>();
    std::array<pa_operation*, 3> ops{};
    {
      LoopLock lock(loop_->loop);
      ops[0] = pa_context_get_server_info(*context, &PulseHost::on_server, q.get());
      ops[1] = pa_context_get_source_info_list(*context, &PulseHost::on_source, q.get());
      ops[2] = pa_context_get_sink_info_list(*context, &PulseHost::on_sink, q.get());
      for (auto* op : ops) {
        if (!op) q->finish(false);
      }
    }
    bool answered;
    {
      std::unique_lock lock(q->mutex);
      answered = q->cv.wait_until(lock, deadline, [&] { return q->pending <= 0; });
    }
    std::string failure;
    {
      LoopLock lock(loop_->loop);
      for (auto* op : ops) {
        if (!op) continue;
        if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
      }
      if (answered && q->failed) failure = error_text(pa_context_errno(*context));
      pa_context_unref(*context);
    }
    if (!answered) return base::Err(timeout_text());
    if (q->failed) return base::Err(std::move(failure));
    return std::move(q->snapshot);
  }

  const PulseHostOptions options_;
  const std::shared_ptr<Loop> loop_;
  std::mutex connect_mutex_;       // one connect at a time
  pa_context* context_ = nullptr;  // guarded by the loop lock
  // Guarded by the loop lock: the server's defaults and devices as the subscription keeps them
  // (none while a change is on its way or the connection is down), the refreshes asked for,
  // and whether news came that is told once the newest refresh is in.
  std::optional<Snapshot> cached_;
  std::vector<std::unique_ptr<Refresh>> refreshes_;
  std::uint64_t refresh_generation_ = 0;
  bool news_waiting_ = false;
  Clock::time_point news_came_at_{};  // when the first event of the waiting news came
  // Set and counted on the loop's thread, read from any.
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> default_changes_{0};
  std::atomic<Clock::rep> news_at_{0};  // news_came_at_ of the news told last
  // Rung at each news of a changed default (ring_on_default_news).
  std::mutex news_bells_mutex_;
  std::vector<std::weak_ptr<base::Doorbell>> news_bells_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseHostOptions options) {
  return std::make_shared<PulseHost>(std::move(options));
}

}  // namespace platform
