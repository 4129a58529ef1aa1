#include "services/recording_service/audio_pipeline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <utility>

#include "base/log.h"
#include "sentry_integration/sentry_integration.h"

namespace app_lib::recording_service {

namespace log = base::log;

namespace {

std::string channel_text(base::SendStatus status) {
  switch (status) {
    case base::SendStatus::ok:
      return "ok";
    case base::SendStatus::full:
      return "channel full";
    case base::SendStatus::timeout:
      return "timed out";
    case base::SendStatus::closed:
      return "channel closed";
  }
  return "channel closed";
}

// Per source: when a stream that failed to reopen may be tried again.
struct ReopenBackoff {
  std::optional<SteadyTime> retry_at;
  std::chrono::nanoseconds delay = REOPEN_FIRST_BACKOFF;

  bool waiting(SteadyTime now) const { return retry_at && now < *retry_at; }
  void failed(SteadyTime now) {
    retry_at = now + delay;
    delay = std::min<std::chrono::nanoseconds>(delay * 2, REOPEN_MAX_BACKOFF);
  }
  void succeeded() {
    retry_at.reset();
    delay = REOPEN_FIRST_BACKOFF;
  }
};

// How much of what an output listened to on standby delivered is kept: a switch to it keeps
// what it captured from the moment the change was seen, which is never further back.
constexpr auto STANDBY_KEEP = std::chrono::seconds(2);
// Blocks kept of a standby output that carries no capture times (100 ms each).
constexpr std::size_t STANDBY_KEEP_UNSTAMPED = 20;

// The samples of `block` captured from `since` on (at the block's rate): the block as it is
// when it begins there or later, none when it ends before, else its tail from `since`. A block
// without a capture time is kept whole.
std::optional<CaptureBlock> captured_since(CaptureBlock block, SteadyTime since,
                                           std::uint32_t rate) {
  if (!block.captured_at || *block.captured_at >= since) return block;
  const double skip_s = std::chrono::duration<double>(since - *block.captured_at).count();
  const auto skip = static_cast<std::size_t>(skip_s * static_cast<double>(rate) + 0.5);
  if (skip >= block.size()) return std::nullopt;
  block.samples.erase(block.samples.begin(), block.samples.begin() + static_cast<long>(skip));
  block.captured_at = since;
  return block;
}

// No pages to tell and no teardown to start; the reports as PipelineEvents makes them.
class SilentEvents final : public PipelineEvents {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
  void capture_failed(CaptureStage, bool) override {}
};

class Driver {
 public:
  explicit Driver(PipelineArgs args)
      : a_(std::move(args)),
        core_(PipelineCore::Config{a_.mic_stream->sample_rate(), a_.system_stream->sample_rate(),
                                   a_.clock->steady_now(), a_.system_stream->is_output(), true}) {
    if (!a_.mic_rx) a_.mic_rx = a_.mic_stream->subscribe();
    if (!a_.system_rx) a_.system_rx = a_.system_stream->subscribe();
    a_.mic_rx->ring_on_send(bell_);
    a_.system_rx->ring_on_send(bell_);
    a_.streams->ring_on_default_news(bell_);
    if (!a_.events) a_.events = std::make_shared<SilentEvents>();
  }

  void run() {
    log::info(kPipelineTarget,
              "[AUDIO PIPELINE] Starting audio processing loop - recording initiated");
    a_.streams->raise_audio_thread("audio-pipeline");
    log::info(
        kPipelineTarget,
        "[AUDIO PIPELINE] Mic sample rate: {}, System sample rate: {}, Common mixing rate: {}",
        core_.mic_rate(), core_.system_rate(), core_.mixing_rate());
    while (iterate()) {
    }
    complete_join(CaptureSource::mic);
    complete_join(CaptureSource::system);
    drop_standby();
    if (!paused_) {
      // A stop, a capture failure or the end of the recording: everything the sources delivered
      // up to the stop's instant, and what the converters still hold, ends the recording, in
      // whole chunks and then the final one. (A pause has already mixed out what came before
      // it.) A stop first reads on until each source has delivered up to its instant.
      core_.begin_stop(now());
      if (stop_reads_on()) read_to_stop();
      drain_now();
      core_.mix(now(), false);
      while (core_.streaming_buffer().size() > CHUNK_SAMPLES) chunk_step();
    }
    finish();
  }

 private:
  SteadyTime now() const { return a_.clock->steady_now(); }
  bool running() const { return a_.running->load(); }

  // RecordingState's is_paused, or nothing when the recording is no longer this one.
  std::optional<bool> read_paused() const {
    auto g = a_.state->recording_state->read();
    if (g->generation != a_.generation) return std::nullopt;
    return g->is_paused;
  }

  template <class F>
  void write_if_current(F&& change) {
    auto g = a_.state->recording_state->write();
    if (g->generation == a_.generation) change(*g);
  }

  // One loop iteration; false: leave the loop.
  bool iterate() {
    if (!running()) return false;
    auto paused = read_paused();
    if (!paused) return false;  // the recording ended under us
    if (*paused) {
      if (!paused_) pause_streams();
      set_interrupted(false);  // the pause holds the recording
      core_.sentinel_step(now(), true);
      std::this_thread::sleep_for(PAUSE_POLL_INTERVAL);
      return true;
    }
    if (paused_) resume_streams();

    follow_default_devices();
    device_switch_step();
    standby_step();
    receive_both();
    join_step();
    core_.activity_step(CaptureSource::mic, now());
    core_.activity_step(CaptureSource::system, now());

    if (!capture_failure_raised_) {
      for (const auto& event : core_.sentinel_step(now(), false)) handle_sentinel(event);
      if (capture_failure_raised_) return false;
    }
    interruption_step();

    // A stop that comes during the iteration is left to the end of the loop, which takes what
    // is still queued as well.
    auto mixed = core_.mix(now(), true);
    if (mixed.level) a_.events->emit("mic-level", shortest_json_number(*mixed.level));
    if (mixed.silence == SilenceDetector::Change::warned) {
      a_.events->emit("recording-silence-warning", nullptr);
    } else if (mixed.silence == SilenceDetector::Change::recovered) {
      a_.events->emit("recording-silence-recovered", nullptr);
    }
    if (mixed.end == MixOutcome::End::appended) {
      const auto at = now();
      write_if_current([&](RecordingState& s) { s.last_audio_at = at; });
    }
    if (mixed.end == MixOutcome::End::loop_top) return true;

    chunk_step();
    journal_step();
    if (core_.health_due(now())) health_check();
    return true;
  }

  // A stop of this recording (not a discard, a clean-up or a failure already raised): the
  // sources are still open and what they captured before the stop is on its way.
  bool stop_reads_on() const {
    if (capture_failure_raised_) return false;
    auto g = a_.state->recording_state->read();
    return g->generation == a_.generation && g->is_finalizing && !g->is_discarding;
  }

  // Receives until each source has delivered up to the stop's instant, at most
  // STOP_CAPTURE_BOUND (on the pipeline's clock, and as many empty waits for blocks).
  void read_to_stop() {
    const auto started = now();
    constexpr int kMaxEmptyWaits = static_cast<int>(STOP_CAPTURE_BOUND / FIRST_RECEIVE_TIMEOUT);
    int empty_waits = 0;
    for (;;) {
      drain_now();
      if (core_.stop_reached(now())) return;
      if (now() - started >= STOP_CAPTURE_BOUND || empty_waits >= kMaxEmptyWaits) {
        log::warn(kPipelineTarget,
                  "Stop: a source had not delivered up to the stop after {} ms; ending with what "
                  "came",
                  std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count());
        return;
      }
      if (a_.mic_stream->disconnected() && a_.system_stream->disconnected()) return;
      if (rx(CaptureSource::mic).len() == 0 && rx(CaptureSource::system).len() == 0 &&
          !bell_->wait_until(std::chrono::steady_clock::now() + FIRST_RECEIVE_TIMEOUT)) {
        ++empty_waits;
      }
    }
  }

  // Appends what the streaming buffer gained since the last journal write.
  // A chunk that could not be handed to the sender.
  void keep(AudioChunk chunk) {
    if (a_.sink) a_.sink->keep_chunk(a_.generation, std::move(chunk));
  }

  void journal_step() {
    if (!a_.sink || now() - last_journal_at_ < JOURNAL_INTERVAL) return;
    last_journal_at_ = now();
    const auto& buffer = core_.streaming_buffer();
    if (buffer.size() <= journaled_ && journal_started_) return;
    const std::span<const float> fresh(buffer.data() + std::min(journaled_, buffer.size()),
                                       buffer.size() - std::min(journaled_, buffer.size()));
    const bool held = a_.sink->journal(a_.generation, fresh, !journal_started_);
    // A failed write: the next step writes the journal anew with the whole buffer.
    journal_started_ = held;
    journaled_ = held ? buffer.size() : 0;
  }

  // After a cut: the journal begins anew with what the streaming buffer kept.
  void restart_journal() {
    if (!a_.sink) return;
    const bool held = a_.sink->journal(a_.generation, core_.streaming_buffer(), true);
    journal_started_ = held;
    journaled_ = held ? core_.streaming_buffer().size() : 0;
    last_journal_at_ = now();
  }

  void pause_streams() {
    log::info(kPipelineTarget,
              "Recording paused - pausing audio streams and clearing temporary buffers (preserving "
              "streaming buffer: {} samples)",
              core_.streaming_buffer().size());
    complete_join(CaptureSource::mic);
    complete_join(CaptureSource::system);
    drop_standby();  // listened to again at the resume
    if (auto r = a_.streams->pause(*a_.mic_stream); !r.ok()) {
      log::error(kPipelineTarget, "Failed to pause mic stream: {}", r.error());
    }
    if (auto r = a_.streams->pause(*a_.system_stream); !r.ok()) {
      log::error(kPipelineTarget, "Failed to pause system stream: {}", r.error());
    }
    // What was captured up to the pause is mixed out; the alignment starts afresh at the resume.
    drain_now();
    const auto flushed = core_.pause_sources(now());
    if (flushed.end == MixOutcome::End::appended) {
      const auto at = now();
      write_if_current([&](RecordingState& st) { st.last_audio_at = at; });
    }
    paused_ = true;
  }

  void resume_streams() {
    log::info(kPipelineTarget,
              "Recording resumed - resuming audio streams and continuing with streaming buffer: {} "
              "samples",
              core_.streaming_buffer().size());
    if (auto r = a_.streams->resume(*a_.mic_stream); !r.ok()) {
      log::error(kPipelineTarget, "Failed to resume mic stream: {}", r.error());
    }
    if (auto r = a_.streams->resume(*a_.system_stream); !r.ok()) {
      log::error(kPipelineTarget, "Failed to resume system stream: {}", r.error());
    }
    // Blocks still queued from before the pause are not part of the resumed timeline.
    resubscribe(CaptureSource::mic);
    resubscribe(CaptureSource::system);
    core_.resume_sources(now());
    mic_delivered_at_ = system_delivered_at_ = now();
    paused_ = false;
  }

  CaptureReceiver& rx(CaptureSource s) {
    return s == CaptureSource::mic ? *a_.mic_rx : *a_.system_rx;
  }
  std::shared_ptr<PipelineStream>& stream(CaptureSource s) {
    return s == CaptureSource::mic ? a_.mic_stream : a_.system_stream;
  }
  void resubscribe(CaptureSource s) {
    rx(s) = stream(s)->subscribe();
    rx(s).ring_on_send(bell_);
  }

  // One receive outcome; false when nothing (more) comes from this source now.
  bool take(CaptureSource s, base::BroadcastReceived<CaptureBlock> got, bool first, SteadyTime at) {
    switch (got.status) {
      case base::BroadcastStatus::ok:
        any_audio_ = true;
        if (!got.value->samples.empty()) delivered_at(s) = at;
        core_.receive(s, got.value->samples, first, at, got.value->captured_at);
        return true;
      case base::BroadcastStatus::lagged:
        core_.lagged(s, first);
        resubscribe(s);
        core_.reset_source(s);  // blocks were lost: placed afresh by arrival
        return false;
      case base::BroadcastStatus::closed:
        if (first) {
          log::error(kPipelineTarget, "{} receiver error: {}",
                     s == CaptureSource::mic ? "Mic" : "System", "channel closed");
          resubscribe(s);
        }
        return false;
      default:
        return false;
    }
  }

  // Waits until either source has a block (or closes), at most FIRST_RECEIVE_TIMEOUT; then
  // both are drained in turn, one block of each per round, so that neither backlog waits behind
  // the other.
  void receive_both() {
    if (rx(CaptureSource::mic).len() == 0 && rx(CaptureSource::system).len() == 0) {
      bell_->wait_until(std::chrono::steady_clock::now() + FIRST_RECEIVE_TIMEOUT);
    }
    drain_now();
  }

  // Everything already queued, without waiting.
  void drain_now() {
    const auto at = now();
    bool mic_more = true, system_more = true;
    bool first = true;
    for (int i = 0; i < MAX_DRAIN_BLOCKS && (mic_more || system_more); ++i, first = false) {
      if (mic_more)
        mic_more = take(CaptureSource::mic, rx(CaptureSource::mic).try_recv(), first, at);
      if (system_more) {
        system_more = take(CaptureSource::system, rx(CaptureSource::system).try_recv(), first, at);
      }
    }
  }

  // While recording, a change of the system's default output (and, while the microphone is the
  // system default, of the default input) moves that capture to the new device through the
  // device-switch path; the other source is untouched. The host's news of a change has the
  // defaults looked at in the same iteration; a host that sends no news is asked every
  // DEFAULT_DEVICE_CHECK_INTERVAL instead.
  void follow_default_devices() {
    const auto at = now();
    if (auto news = a_.streams->default_device_changes()) {
      if (default_news_seen_ == news) return;
      default_news_seen_ = news;
    } else {
      default_news_seen_.reset();
      if (last_default_check_ && at - *last_default_check_ < DEFAULT_DEVICE_CHECK_INTERVAL) return;
    }
    last_default_check_ = at;
    bool mic_is_default = false;
    {
      auto g = a_.state->recording_state->read();
      if (g->generation != a_.generation) return;
      mic_is_default = !g->active_mic_name.has_value();
    }
    follow_default(CaptureSource::system, a_.system_stream->is_output());
    follow_default(CaptureSource::mic, mic_is_default && !a_.mic_stream->is_output());
  }

  // Devices are one by the host's id where both have one (names may repeat), else by name.
  static bool same_device(const DeviceLabel& a, const DeviceLabel& b) {
    if (!a.id.empty() && !b.id.empty()) return a.id == b.id;
    return a.name == b.name;
  }

  void follow_default(CaptureSource s, bool wanted) {
    const bool mic = s == CaptureSource::mic;
    auto& seen = mic ? default_input_seen_ : default_output_seen_;
    if (!wanted) return;
    auto device = mic ? a_.streams->default_input() : a_.streams->default_output();
    if (!device.ok()) return;
    auto label = a_.streams->describe(*device.value());
    // The first look only notes the default; a later change of it is followed.
    if (!seen || same_device(label, *seen)) {
      seen = std::move(label);
      return;
    }
    const auto from = seen->name;
    seen = label;
    if (same_device(label, {stream(s)->device_name(), false, stream(s)->device_id()})) return;
    {
      auto audio = a_.state->audio_state->write();
      auto& slot = mic ? audio->pending_mic_device : audio->pending_system_device;
      if (slot) return;  // a request of the user's waits: it wins
      slot = device.value();
    }
    if (!mic) output_change_seen_at_ = change_seen_at();
    write_if_current([&](RecordingState& st) { st.device_switch_pending = true; });
    log::info(
        kPipelineTarget,
        fmt::runtime(
            mic ? "Default input device changed from {} to {} - moving the microphone capture"
                : "Default output device changed from {} to {} - moving the system audio capture"),
        from, label.name);
  }

  // When a change of the default was seen: at the server's event where the host tells it (the
  // news counts only once the host's copy of the defaults is in, and the loop wakes later
  // still), else now; never more than a second back.
  SteadyTime change_seen_at() {
    const auto at = now();
    const auto news = a_.streams->default_news_at();
    if (!news || *news > at || at - *news > std::chrono::seconds(1)) return at;
    return *news;
  }

  // Queues the default device for a lost stream (unless it waits out its reopen back-off).
  bool queue_default(CaptureSource s, SteadyTime at) {
    const bool mic = s == CaptureSource::mic;
    log::info(
        kPipelineTarget,
        fmt::runtime(mic ? "Microphone device disconnected, switching to default input device"
                         : "System audio device disconnected, switching to default output device"));
    auto device = mic ? a_.streams->default_input() : a_.streams->default_output();
    if (!device.ok()) {
      log::error(
          kPipelineTarget,
          fmt::runtime(mic ? "Failed to get default input device for automatic switching: {}"
                           : "Failed to get default output device for automatic switching: {}"),
          device.error());
      backoff(s).failed(at);
      return true;  // the processing still runs, as for a queued switch
    }
    {
      auto g = a_.state->recording_state->read();
      if (g->generation != a_.generation) return false;
    }
    {
      auto audio = a_.state->audio_state->write();
      (mic ? audio->pending_mic_device : audio->pending_system_device) = device.value();
    }
    write_if_current([&](RecordingState& st) {
      st.device_switch_pending = true;
      log::info(kPipelineTarget,
                fmt::runtime(mic ? "Queued automatic switch to default microphone device"
                                 : "Queued automatic switch to default system audio device"));
    });
    return true;
  }

  ReopenBackoff& backoff(CaptureSource s) {
    return s == CaptureSource::mic ? mic_backoff_ : system_backoff_;
  }

  void device_switch_step() {
    bool pending;
    {
      auto g = a_.state->recording_state->read();
      if (g->generation != a_.generation) return;
      pending = g->device_switch_pending;
    }
    // An old stream lost while its successor waits to be joined: the successor takes over.
    for (auto s : {CaptureSource::mic, CaptureSource::system}) {
      if (join(s) && stream(s)->disconnected()) complete_join(s);
    }
    const auto at = now();
    const bool mic_lost = a_.mic_stream->disconnected() && !mic_backoff_.waiting(at);
    const bool system_lost = a_.system_stream->disconnected() && !system_backoff_.waiting(at);
    if (mic_lost || system_lost) {
      log::info(kPipelineTarget, "Detected disconnected audio devices - mic: {}, system: {}",
                mic_lost, system_lost);
    }
    bool run = pending;
    if (mic_lost) run = queue_default(CaptureSource::mic, at) || run;
    if (system_lost) run = queue_default(CaptureSource::system, at) || run;
    if (!run) return;

    log::info(kPipelineTarget, "Processing device switch request...");
    std::shared_ptr<const AudioDeviceSpec> mic_device, system_device;
    {
      auto audio = a_.state->audio_state->write();
      mic_device = std::move(audio->pending_mic_device);
      system_device = std::move(audio->pending_system_device);
      audio->pending_mic_device.reset();
      audio->pending_system_device.reset();
    }
    if (mic_device) replace(CaptureSource::mic, mic_device, at);
    if (system_device) replace(CaptureSource::system, system_device, at);
    write_if_current([](RecordingState& st) { st.device_switch_pending = false; });
  }

  // Opens a stream on `device` for a source. The two streams are joined at the capture time of
  // the new one's first block: the old one runs on until what it delivered reaches it
  // (join_step), so that its last fragment, still on its way, is not lost, and the new one's
  // blocks wait meanwhile. Where the new stream does not open, the old one is stopped at once
  // and the source is reopened on the default device after a back-off.
  void replace(CaptureSource s, const std::shared_ptr<const AudioDeviceSpec>& device,
               SteadyTime at) {
    const bool mic = s == CaptureSource::mic;
    complete_join(s);  // a switch still joining takes over first
    const auto name = a_.streams->describe(*device).name;
    if (mic) {
      log::info(kPipelineTarget, "Switching to new microphone device: {}", name);
      log::info(kPipelineTarget, "Creating new microphone stream for device: {}", name);
    } else {
      log::info(kPipelineTarget, "Switching to new system device: {}", name);
      const auto since = output_change_seen_at_.value_or(at);
      output_change_seen_at_.reset();
      if (take_standby(*device, since)) return;
    }
    auto opened = a_.streams->open(device, a_.running);
    if (!opened.ok()) {
      stop_old(s);
      log::error(kPipelineTarget,
                 fmt::runtime(mic ? "Failed to create new mic stream: {}"
                                  : "Failed to create new system stream: {}"),
                 opened.error());
      backoff(s).failed(at);
      core_.apply_switch(std::nullopt, std::nullopt, at);
      return;
    }
    backoff(s).succeeded();
    auto new_rx = opened.value()->subscribe();
    new_rx.ring_on_send(bell_);
    // The new stream captures from its opening on: until the join, nothing past that is mixed.
    core_.hold_source(s, now());
    join(s) = PendingJoin{
        std::move(opened).value(), std::move(new_rx), {}, now() + SWITCH_JOIN_BOUND, std::nullopt};
    join_step();
  }

  // The system audio moves to an output listened to on standby: what it captured from `since`
  // (when the change was seen) on is held for the join, and the old stream runs on only until
  // it has delivered up to `since`, which it has captured already. False: none is listened to.
  bool take_standby(const AudioDeviceSpec& device, SteadyTime since) {
    const auto id = a_.streams->describe(device).id;
    auto found = standby_.find(id);
    if (id.empty() || found == standby_.end()) return false;
    auto standby = std::move(found->second);
    standby_.erase(found);
    drain_standby_one(standby, now());
    if (standby.stream->disconnected()) {
      (void)a_.streams->stop(*standby.stream);
      return false;
    }
    const auto rate = standby.stream->sample_rate();
    std::vector<base::BroadcastReceived<CaptureBlock>> held;
    for (auto& block : standby.recent) {
      auto kept = captured_since(std::move(block), since, rate);
      if (!kept) continue;
      base::BroadcastReceived<CaptureBlock> got{base::BroadcastStatus::ok, std::move(kept)};
      held.push_back(std::move(got));
    }
    log::info(kPipelineTarget,
              "The system audio moves to an output listened to already; keeping what it "
              "captured from {} ms ago on",
              std::chrono::duration_cast<std::chrono::milliseconds>(now() - since).count());
    standby.rx.ring_on_send(bell_);
    core_.hold_source(CaptureSource::system, since);
    join(CaptureSource::system) = PendingJoin{std::move(standby.stream), std::move(standby.rx),
                                              std::move(held), now() + SWITCH_JOIN_BOUND, since};
    join_step();
    return true;
  }

  // While the system audio follows the default output, every other output is listened to as
  // well. A sink's monitor gives a stream only what the sink renders after the stream
  // connected, and a sink that a player moves to renders ahead at once (up to about 2 s for a
  // sink without a low-latency reader): a stream opened after the move misses that. Listened
  // to beforehand, the sink renders at our stream's latency and its render at the move reaches
  // us; of it only what was captured from the switch on is kept. The list is looked at at each
  // news of the host (a sink added or removed), or every DEFAULT_DEVICE_CHECK_INTERVAL without.
  void standby_step() {
    const auto at = now();
    if (!a_.system_stream->is_output()) return drop_standby();
    const auto news = a_.streams->default_device_changes();
    const bool look =
        !standby_looked_at_ || (news ? news != standby_news_seen_
                                     : at - *standby_looked_at_ >= DEFAULT_DEVICE_CHECK_INTERVAL);
    if (look) {
      standby_looked_at_ = at;
      standby_news_seen_ = news;
      listen_to_outputs();
    }
    for (auto& [id, standby] : standby_) drain_standby_one(standby, at);
  }

  void listen_to_outputs() {
    const auto outputs = a_.streams->outputs();
    if (outputs.empty()) return;  // the host could not tell: what is listened to stays
    std::set<std::string> listed;
    for (const auto& device : outputs) {
      const auto label = a_.streams->describe(*device);
      if (label.id.empty()) continue;
      listed.insert(label.id);
      if (label.id == a_.system_stream->device_id() || standby_.contains(label.id)) continue;
      if (system_join_ && system_join_->stream->device_id() == label.id) continue;
      auto opened = a_.streams->open(device, standby_running_);
      if (!opened.ok()) {
        log::warn(kPipelineTarget, "Could not listen to output {}: {}", label.name, opened.error());
        continue;
      }
      auto rx = opened.value()->subscribe();
      standby_.emplace(label.id, Standby{std::move(opened).value(), std::move(rx), {}});
      log::info(kPipelineTarget,
                "Listening to output {} as well, so that a move to it keeps what it plays",
                label.name);
    }
    for (auto it = standby_.begin(); it != standby_.end();) {
      if (listed.contains(it->first) && !it->second.stream->disconnected()) {
        ++it;
        continue;
      }
      (void)a_.streams->stop(*it->second.stream);
      it = standby_.erase(it);
    }
  }

  // An output listened to on standby: its stream, its receiver, and what it delivered over the
  // last STANDBY_KEEP.
  struct Standby {
    std::shared_ptr<PipelineStream> stream;
    CaptureReceiver rx;
    std::deque<CaptureBlock> recent;
  };

  void drain_standby_one(Standby& standby, SteadyTime at) {
    for (int i = 0; i < MAX_DRAIN_BLOCKS; ++i) {
      auto got = standby.rx.try_recv();
      if (got.ok()) {
        standby.recent.push_back(std::move(*got.value));
        continue;
      }
      if (got.status == base::BroadcastStatus::lagged) {
        standby.rx = standby.stream->subscribe();
        standby.recent.clear();
      }
      break;
    }
    while (!standby.recent.empty()) {
      const auto& front = standby.recent.front();
      const bool old = front.captured_at ? *front.captured_at + STANDBY_KEEP < at
                                         : standby.recent.size() > STANDBY_KEEP_UNSTAMPED;
      if (!old) break;
      standby.recent.pop_front();
    }
  }

  void drop_standby() {
    for (auto& [id, standby] : standby_) (void)a_.streams->stop(*standby.stream);
    standby_.clear();
    standby_looked_at_.reset();
  }

  // A switch whose old stream still runs: the new stream, its receiver, what it delivered
  // meanwhile, and until when the old one may take to deliver up to where the new one begins.
  struct PendingJoin {
    std::shared_ptr<PipelineStream> stream;
    CaptureReceiver rx;
    std::vector<base::BroadcastReceived<CaptureBlock>> held;
    SteadyTime deadline;
    // Where the two are joined when it is known beforehand (a stream listened to before the
    // switch); else at the new stream's first capture.
    std::optional<SteadyTime> since;
  };
  std::optional<PendingJoin>& join(CaptureSource s) {
    return s == CaptureSource::mic ? mic_join_ : system_join_;
  }

  // Joins each switch whose old stream has delivered up to where the new one's capture begins
  // (or has stopped delivering, was lost, or is not placed by capture time), or has waited
  // SWITCH_JOIN_BOUND.
  void join_step() {
    const auto at = now();
    for (auto s : {CaptureSource::mic, CaptureSource::system}) {
      auto& pending = join(s);
      if (!pending) continue;
      bool open = true;
      for (int i = 0; open && i < MAX_DRAIN_BLOCKS; ++i) {
        auto got = pending->rx.try_recv();
        if (got.status == base::BroadcastStatus::empty) break;
        open = got.ok();  // a lag or a close: the new stream takes over now
        pending->held.push_back(std::move(got));
      }
      // An old stream that delivers nothing by capture time has no fragment to wait for.
      if (!open || at >= pending->deadline || stream(s)->disconnected() ||
          !core_.delivering_by_capture_time(s, at)) {
        complete_join(s);
        continue;
      }
      if (pending->since) {
        // The old stream captured up to `since` before the change was seen, and its last
        // fragment follows within a fragment or two. An output that nothing plays into any
        // more can stand still from the move on (a combined sink's monitor: its last fragment
        // never fills), and waiting it out held the mix for the whole bound, after which the
        // new stream's first second was mixed as silence while it was placed.
        if (core_.captured_to(s, *pending->since, at) ||
            !core_.delivering_by_capture_time(s, at, SWITCH_OLD_STILL)) {
          complete_join(s);
        }
        continue;
      }
      if (pending->held.empty()) continue;  // the new stream has not delivered yet
      const auto& first = pending->held.front().value->captured_at;
      if (!first || core_.captured_to(s, *first, at)) complete_join(s);
    }
  }

  // Stops the old stream of a source and takes what it still delivered.
  void stop_old(CaptureSource s) {
    const bool mic = s == CaptureSource::mic;
    if (mic) log::info(kPipelineTarget, "Stopping current microphone stream...");
    if (auto stopped = a_.streams->stop(*stream(s)); !stopped.ok()) {
      log::error(kPipelineTarget,
                 fmt::runtime(mic ? "Failed to stop current mic stream: {}"
                                  : "Failed to stop current system stream: {}"),
                 stopped.error());
    } else if (mic) {
      log::info(kPipelineTarget, "Current microphone stream stopped successfully");
    }
    // The old stream's last blocks (its stop publishes everything it captured).
    for (int i = 0; i < MAX_DRAIN_BLOCKS && take(s, rx(s).try_recv(), false, now()); ++i) {
    }
  }

  // The old stream of a source goes on standby: what it delivered is taken (past the join it is
  // left out), what comes later is kept as a standby's.
  void keep_listening_to_old(CaptureSource s) {
    for (int i = 0; i < MAX_DRAIN_BLOCKS && take(s, rx(s).try_recv(), false, now()); ++i) {
    }
    const auto id = stream(s)->device_id();
    standby_.insert_or_assign(id, Standby{stream(s), std::move(rx(s)), {}});
  }

  // The new stream of a pending switch takes over from the old one: the source keeps what the
  // old one delivered up to where the new one's capture begins and is placed afresh, at its new
  // rate, by what the new one delivered.
  void complete_join(CaptureSource s) {
    auto& pending = join(s);
    if (!pending) return;
    const bool mic = s == CaptureSource::mic;
    const auto since = pending->since;
    // An output the system audio leaves is listened to on, should it come back to it.
    if (!mic && since && !stream(s)->disconnected() && !stream(s)->device_id().empty()) {
      keep_listening_to_old(s);
    } else {
      stop_old(s);
    }
    const std::uint32_t old_rate = mic ? core_.mic_rate() : core_.system_rate();
    stream(s) = std::move(pending->stream);
    rx(s) = std::move(pending->rx);
    auto held = std::move(pending->held);
    pending.reset();
    const std::uint32_t new_rate = stream(s)->sample_rate();
    const auto at = now();
    core_.apply_switch(mic ? std::optional(new_rate) : std::nullopt,
                       mic ? std::nullopt : std::optional(new_rate), at);
    if (since) {
      core_.end_source_at(s, *since);
    } else if (!held.empty() && held.front().ok() && held.front().value->captured_at) {
      core_.end_source_at(s, *held.front().value->captured_at);
    }
    for (auto& got : held) take(s, std::move(got), false, at);
    if (mic) {
      log::info(kPipelineTarget, "Mic device switched: {} Hz -> {} Hz", old_rate, new_rate);
      log::info(kPipelineTarget,
                "Successfully switched microphone device and subscribed to new stream");
      if (stream(s)->disconnected()) {
        log::error(kPipelineTarget,
                   "WARNING: New microphone stream is already marked as disconnected!");
      } else {
        log::info(kPipelineTarget, "New microphone stream is connected and ready");
      }
    } else {
      log::info(kPipelineTarget, "System device switched: {} Hz -> {} Hz", old_rate, new_rate);
      log::info(kPipelineTarget, "Successfully switched system device");
    }
  }

  void handle_sentinel(const SentinelEvent& e) {
    const std::string source(to_string(e.source));
    switch (e.kind) {
      case SentinelEvent::Kind::recreate_stream:
        log::error(kPipelineTarget,
                   "[CAPTURE SENTINEL] {} stream silent past threshold — triggering recreation",
                   source);
        a_.events->add_capture_breadcrumb(source + " stream silent — recreating");
        stream(e.source)->mark_disconnected();
        break;
      case SentinelEvent::Kind::source_dead:
        log::error(
            kPipelineTarget,
            "[CAPTURE SENTINEL] {} stream dead beyond recovery — continuing with the other source",
            source);
        a_.events->report_capture_degraded(e.source);
        a_.events->emit("capture-degraded", nlohmann::json{{"source", source}});
        break;
      case SentinelEvent::Kind::no_audio_at_start:
      case SentinelEvent::Kind::unrecoverable: {
        bool queue_empty = true;
        {
          auto g = a_.state->recording_state->read();
          if (g->generation == a_.generation) queue_empty = g->failed_chunk_queue.empty();
        }
        const bool discard = e.discard && core_.streaming_buffer().empty() && queue_empty;
        raise_capture_failure(e.stage(), discard);
        break;
      }
    }
  }

  void raise_capture_failure(CaptureStage stage, bool discard) {
    log::error(kPipelineTarget, "[CAPTURE SENTINEL] Capture unrecoverable (stage: {}) — {}",
               to_string(stage),
               discard ? "no audio was ever captured; discarding the meeting"
                       : "stopping and finalizing the captured audio");
    a_.events->report_capture_failure(stage);
    a_.events->emit("capture-failure",
                    nlohmann::json{{"stage", std::string(to_string(stage))},
                                   {"action", discard ? "discarding" : "finalizing"}});
    a_.events->capture_failed(stage, discard);
    capture_failure_raised_ = true;
  }

  SteadyTime& delivered_at(CaptureSource s) {
    return s == CaptureSource::mic ? mic_delivered_at_ : system_delivered_at_;
  }

  // Whether neither source is being captured: each stream is lost (and is being reopened) or
  // has delivered nothing for CAPTURE_INTERRUPTED_AFTER. The state tells the pages, which then no
  // longer show the recording as capturing; the recovery itself is the device switch's and the
  // sentinel's. A stop or a discard closes the streams itself: that is no interruption.
  void interruption_step() {
    const auto at = now();
    auto silent = [&](CaptureSource s) {
      return stream(s)->disconnected() || at - delivered_at(s) >= CAPTURE_INTERRUPTED_AFTER;
    };
    bool ending;
    {
      auto g = a_.state->recording_state->read();
      ending = g->generation != a_.generation || g->is_finalizing || g->is_discarding;
    }
    set_interrupted(!ending && silent(CaptureSource::mic) && silent(CaptureSource::system));
  }

  void set_interrupted(bool interrupted) {
    if (interrupted == interrupted_) return;
    interrupted_ = interrupted;
    write_if_current([&](RecordingState& st) { st.capture_interrupted = interrupted; });
    a_.events->capture_interruption_changed();
    if (interrupted) {
      log::warn(kPipelineTarget,
                "No source is being captured; reopening the capture streams meanwhile");
    } else {
      log::info(kPipelineTarget, "Capture resumed: a source delivers audio again");
    }
  }

  // Cuts a whole chunk when the streaming buffer holds one; the final chunk is the stop's.
  void chunk_step() {
    const auto wall_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      a_.clock->system_now().time_since_epoch())
                                      .count()));
    auto chunk = core_.cut(true, wall_ms);
    if (!chunk) return;
    if (a_.sink) a_.sink->write_ahead(a_.generation, *chunk);
    restart_journal();
    const auto status = a_.chunk_tx->send_for(*chunk, CHUNK_SEND_TIMEOUT);
    if (status == base::SendStatus::ok) {
      log::debug(kPipelineTarget, "[AUDIO PIPELINE] Chunk queued for sending");
      return;
    }
    std::string id = "unknown";
    std::size_t failed = 0;
    {
      auto g = a_.state->recording_state->read();
      if (g->generation == a_.generation) {
        if (g->transcription_id) id = *g->transcription_id;
        failed = g->failed_chunk_queue.size();
      }
    }
    if (status == base::SendStatus::timeout) {
      log::error(kPipelineTarget,
                 "[AUDIO PIPELINE] Chunk sender backpressured >2s; persisting chunk to disk "
                 "cause=channel_timeout transcription_id={} failed_chunks_len={}",
                 id, failed);
    } else {
      log::error(kPipelineTarget,
                 "[AUDIO PIPELINE] Chunk sender channel closed; persisting chunk to disk "
                 "cause=channel_closed transcription_id={} failed_chunks_len={}",
                 id, failed);
    }
    keep(std::move(*chunk));
  }

  void health_check() {
    log::info(kAudioCoreTarget, "🔍 [WINDOWS VALIDATION] Validating audio stream health...");
    if (a_.mic_stream->disconnected()) {
      log::error(kAudioCoreTarget, "❌ [VALIDATION] {}", "Microphone stream is disconnected");
    } else {
      log::info(kAudioCoreTarget, "✅ [VALIDATION] Microphone stream appears healthy");
    }
    if (a_.system_stream->disconnected()) {
      log::error(kAudioCoreTarget, "❌ [VALIDATION] {}", "System audio stream is disconnected");
    } else {
      log::info(kAudioCoreTarget, "✅ [VALIDATION] System audio stream appears healthy");
    }
    log::info(kAudioCoreTarget, "🔍 [VALIDATION] Audio stream validation complete");
    std::optional<SteadyTime> last_audio;
    {
      auto g = a_.state->recording_state->read();
      last_audio = g->last_audio_at;
    }
    core_.health_check(now(), a_.mic_rx->len(), a_.system_rx->len(), last_audio);
  }

  // The flag was cleared by a stream's error handling, not by a stop, a discard or a clean-up.
  bool capture_lost() const {
    if (running()) return false;
    auto g = a_.state->recording_state->read();
    return g->generation == a_.generation && g->is_recording && !g->is_finalizing &&
           !g->is_discarding;
  }

  void finish() {
    core_.log_late_drops();
    if (!capture_failure_raised_ && capture_lost()) {
      raise_capture_failure(any_audio_ ? CaptureStage::mid : CaptureStage::start, false);
    }
    set_interrupted(false);
    log::info(kPipelineTarget, "Audio processing pipeline stopped");
    if (auto chunk = core_.take_final_chunk()) {
      if (a_.sink) a_.sink->write_ahead(a_.generation, *chunk);
      restart_journal();
      const auto n = chunk->samples.size();
      const float secs = static_cast<float>(n) / 16000.0f;
      log::info(kPipelineTarget,
                "Processing final chunk after pipeline stop - {} samples ({:.2f} seconds)", n,
                secs);
      log::info(kPipelineTarget,
                "Queuing final audio chunk: {} samples ({:.2f} seconds at {} Hz) [FINAL CHUNK]", n,
                secs, TARGET_SAMPLE_RATE);
      const auto status = a_.chunk_tx->send(*chunk);
      if (status == base::SendStatus::ok) {
        log::info(kPipelineTarget, "Final chunk queued for sending via background task");
      } else {
        // The sender has gone: the last audio goes to the failed-chunk queue, as in the loop.
        log::error(kPipelineTarget, "Failed to queue final chunk: {}", channel_text(status));
        keep(std::move(*chunk));
      }
    } else {
      log::info(kPipelineTarget,
                "No final chunk to send - dropping tx to let worker drain and signal completion");
    }
    a_.chunk_tx.reset();
    a_.mic_rx.reset();
    a_.system_rx.reset();
  }

  PipelineArgs a_;
  PipelineCore core_;
  // Rung by both sources' channels and the host's news of a changed default: the loop sleeps
  // until a block or the news comes.
  std::shared_ptr<base::Doorbell> bell_ = std::make_shared<base::Doorbell>();
  bool paused_ = false;
  // The journal: samples of the streaming buffer written since the last cut.
  std::size_t journaled_ = 0;
  bool journal_started_ = false;
  SteadyTime last_journal_at_{};
  bool capture_failure_raised_ = false;
  bool any_audio_ = false;
  // When each source last delivered samples (the start and each resume count as delivering),
  // and whether the state says that neither is being captured.
  SteadyTime mic_delivered_at_ = now();
  SteadyTime system_delivered_at_ = now();
  bool interrupted_ = false;
  ReopenBackoff mic_backoff_;
  ReopenBackoff system_backoff_;
  std::optional<SteadyTime> last_default_check_;
  std::optional<std::uint64_t> default_news_seen_;
  std::optional<DeviceLabel> default_input_seen_;
  std::optional<DeviceLabel> default_output_seen_;
  std::optional<PendingJoin> mic_join_;
  std::optional<PendingJoin> system_join_;
  // When the change of the default output that queued the switch was seen.
  std::optional<SteadyTime> output_change_seen_at_;
  // The outputs listened to on standby, by the host's id; their streams have a running flag of
  // their own, so that an error of one never ends the recording.
  std::map<std::string, Standby> standby_;
  std::shared_ptr<std::atomic<bool>> standby_running_ = std::make_shared<std::atomic<bool>>(true);
  std::optional<SteadyTime> standby_looked_at_;
  std::optional<std::uint64_t> standby_news_seen_;
};

}  // namespace

std::function<void(const std::string&, const nlohmann::json&)> app_emitter(shell::AppHandle app) {
  return [app = std::move(app)](const std::string& event, const nlohmann::json& payload) {
    (void)app.emit(event, payload);
  };
}

void report_capture_degraded(CaptureSource source) {
  sentry_integration::capture_message(
      "Desktop capture degraded — one source dead, continuing", sentry_integration::Level::warning,
      {{"capture_stage", "mid"}, {"capture_source", std::string(to_string(source))}});
}

void report_capture_failure(CaptureStage stage) {
  sentry_integration::capture_message(
      "Desktop capture failure — no samples flowing", sentry_integration::Level::error,
      {{"capture_stage", std::string(to_string(stage))}, {"capture_source", "both"}});
}

void add_capture_breadcrumb(const std::string& message) {
  sentry_integration::add_breadcrumb({"capture", message, sentry_integration::Level::warning, 0});
}

void PipelineEvents::report_capture_degraded(CaptureSource source) {
  recording_service::report_capture_degraded(source);
}
void PipelineEvents::report_capture_failure(CaptureStage stage) {
  recording_service::report_capture_failure(stage);
}
void PipelineEvents::add_capture_breadcrumb(const std::string& message) {
  recording_service::add_capture_breadcrumb(message);
}

void run_audio_pipeline(PipelineArgs args) {
  Driver driver(std::move(args));
  driver.run();
}

std::thread spawn_audio_pipeline(PipelineArgs args) {
  return std::thread([args = std::move(args)]() mutable { run_audio_pipeline(std::move(args)); });
}

}  // namespace app_lib::recording_service
