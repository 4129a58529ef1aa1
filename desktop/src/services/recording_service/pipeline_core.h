// The audio pipeline's pure core: everything the pipeline decides, with no thread, no wait,
// no lock and no device of its own.
//
// The driver (audio_pipeline.h) receives blocks from the two capture broadcasts, reads the
// shared flags and the time from its base::Clock, and hands them to PipelineCore; the core
// answers with what must happen (an event to emit, a chunk to hand to the sender, a stream to
// reopen, a capture failure to raise). Because the core takes the time as an argument, a test
// runs a whole meeting through it in virtual time, exactly.
//
// The core writes its own log lines (target "app_lib::services::recording_service"); all other
// effects are the driver's.
//
// Thread-safety: a PipelineCore belongs to one pipeline thread. The process-wide counters
// (pipeline_counters) are atomics shared by every pipeline of the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/resampler.h"
#include "audio/sample_fifo.h"
#include "services/recording_service/audio_format.h"
#include "services/recording_state.h"

namespace app_lib::recording_service {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kPipelineTarget = "app_lib::services::recording_service";
inline constexpr const char* kAudioCoreTarget = "app_lib::audio::core";

// Two chunks (the chunk length is audio_format.h's).
inline constexpr std::size_t STREAMING_BUFFER_CAPACITY = 2 * CHUNK_SAMPLES;
inline constexpr std::size_t kChunkChannelCapacity = 200;
inline constexpr std::uint32_t kCommonMixMinRate = 44'100;
// The sources are mixed at 16 kHz: each is converted from its device rate straight to the
// target rate by its own band-limited resampler, so there is one conversion, not two.
inline constexpr std::uint32_t MIXING_RATE = TARGET_SAMPLE_RATE;
// The smallest amount mixed while the recording runs: 10 ms.
inline constexpr std::size_t MIN_MIX_SAMPLES = 160;
// How long the mix waits for a source that is late before it counts as absent for the
// interval it has not delivered (silence at its weight, one [GAP] line). Large-period devices,
// Bluetooth and an idle PulseAudio null sink deliver in fragments of up to 2 s; PipeWire's pulse
// server under full CPU load has held a source's audio back for about 9 s and then delivered it
// whole. The capture sentinel takes a source silent for as long (10 s) for one that stopped.
// While a source waits, the other one's lane holds its audio (64 KB a second at 16 kHz), and
// the streaming buffer and its journal lag by as much.
inline constexpr auto ALIGNMENT_WAIT_BOUND = std::chrono::seconds(10);
// Both sources delivered nothing for this long: the pages show the recording as not capturing.
inline constexpr auto CAPTURE_INTERRUPTED_AFTER = std::chrono::seconds(3);
// A stop keeps reading each source until what it delivered reaches the stop's instant, at most
// this long: the last fragment of a large-period source is still on its way when the stop comes.
inline constexpr auto STOP_CAPTURE_BOUND = std::chrono::seconds(3);
// A device switch reads the old stream on until what it delivered reaches the time the new one
// captures from, at most this long, so that the old one's last fragment is not lost.
inline constexpr auto SWITCH_JOIN_BOUND = std::chrono::seconds(3);
// A switch to an output listened to on standby waits for the old stream's last fragment only
// while the old stream delivers: one that delivered nothing for this long stands still.
inline constexpr auto SWITCH_OLD_STILL = std::chrono::milliseconds(300);
// A source's first blocks are placed by their capture times once this long has shown them: a
// server's time stamp may come late by up to a fragment, never early, so the earliest that the
// blocks of this time tell is the one kept. One comes early all the same while a sink renders
// ahead at once as our stream connects to its monitor (in a run of the burst test its first
// timing 49 ms before all the other stamps, which agreed within 1 ms), so an earliest stamp that
// no other comes within PLACEMENT_ODD_STAMP of is left out.
inline constexpr auto PLACEMENT_SETTLE = std::chrono::seconds(1);
inline constexpr auto PLACEMENT_ODD_STAMP = std::chrono::milliseconds(10);
// Two blocks from one read of the server's carry one reading on by count, and tell the same
// capture time to within rounding: the stamp that bears out the earliest must be another
// reading, unless no two readings agree. At the start of an output whose players come and go,
// an arrival bound 48 ms before the server's timing was carried from one block into the next,
// and the pair placed the output that early.
inline constexpr auto PLACEMENT_SAME_READING = std::chrono::microseconds(1);
// At the recording's start a source so placed is not mixed until a drift window has closed with
// PLACEMENT_CHECK_AUDIO of its audio measured since it was placed (under load PipeWire's pulse
// server delivered a microphone's first 0.6 s, then nothing for seconds), or until the mix's
// wait bound comes within a second of its first sample: PipeWire's pulse server gave
// no timing of its own for a stream's first bytes for 85 to 600 ms, and under load its first
// ones came late all the same, so a microphone placed by its first second of stamps stood 20 to
// 28 ms later than its later ones (and a plain reader of it), which the correction took back
// at 1 ms a second. Where the window's least lag that another lag bears out (within
// PLACEMENT_ODD_STAMP) puts the lane more than PLACEMENT_CHECK_SAMPLES later than its stamps,
// the lane is moved back by that before any of it is mixed: nothing is cut or repeated, and
// its drift is measured from there as if it had been placed there. (Only back: a stamp comes
// late, never early, and later stamps that step later, as a combined sink's monitor's do, are
// no reason to move it.)
inline constexpr std::int64_t PLACEMENT_CHECK_SAMPLES = 160;  // 10 ms
inline constexpr std::chrono::milliseconds PLACEMENT_CHECK_AUDIO{1'500};
// Clock drift: every window the smallest lag of a source behind the monotonic clock is
// measured; past the start threshold its conversion ratio is nudged (at most 0.3 %, the
// resampler's bound) to bring the lag back within the stop threshold over about the horizon. A
// lag past the resync threshold is lost capture (an overrun): the source's timeline jumps ahead
// and the gap is silence.
// By capture times the window is short and the horizon near it, so that a clock 0.1 % off is
// caught within a few milliseconds: the lag of a window settles to the clock's error times the
// horizon (2.5 ms for 0.1 %) until the rate is learnt. A source placed by arrival, whose lags are
// as noisy as its delivery, is measured over a longer window and corrected more gently, within
// 0.1 %.
inline constexpr auto DRIFT_WINDOW = std::chrono::seconds(2);
inline constexpr std::int64_t DRIFT_START_SAMPLES = 80;          // 5 ms
inline constexpr std::int64_t DRIFT_START_STAMPED_SAMPLES = 40;  // 2.5 ms, by capture times
inline constexpr std::int64_t DRIFT_STOP_SAMPLES = 16;           // 1 ms
inline constexpr double DRIFT_HORIZON_SECONDS = 2.5;
inline constexpr double DRIFT_RATE_SECONDS = 15.0;
// By capture times the correction beyond the learnt rate (what brings a lag back) goes to at
// most 0.1 %: 16 samples a second, so that a window's lag that late or early time stamps moved
// (under load, by a few milliseconds) bends a second by no more than that (at 2.5 s it bent one
// by 28), and a step is never heard; a lag of 5 ms is still taken back within 5 s.
inline constexpr double DRIFT_MAX_TRIM = 0.001;
inline constexpr auto DRIFT_ARRIVAL_WINDOW = std::chrono::seconds(4);
inline constexpr double DRIFT_ARRIVAL_HORIZON_SECONDS = 5.0;
inline constexpr double DRIFT_ARRIVAL_MAX_CORRECTION = 0.001;
// Between two windows a source's lag by capture times moves by what its clock and the
// correction make of it (with the rate learnt, the correction for a lag under this step, at
// most 0.2 %, moves it 128 samples a window). A window whose lag moved further is a step, not a
// rate: it teaches nothing and corrects nothing until the next window tells whether it lasts. One
// odd time stamp (an early reading of the server's timing, as one taken while a sink rewinds) shows
// in one window only and is forgotten; a lasting step is followed, and not learnt as the source's
// rate: a lane behind becomes its baseline (under RESYNC_SAMPLES, nothing shows a loss: a
// delivery that got later by a processing cycle looks the same), a lane ahead is brought back
// by the correction.
inline constexpr std::int64_t DRIFT_STEP_SAMPLES = 160;  // 10 ms
inline constexpr std::int64_t RESYNC_SAMPLES = 4'000;    // 250 ms
// A lane behind its capture times by more than RESYNC_SAMPLES lost that capture once it has
// stayed so for GAP_CONFIRM of its audio with a steady lag (within GAP_SPREAD_SAMPLES): what
// lost capture leaves is one lag that lasts. A lag that shrinks from block to block is a source
// delivering a backlog it stamped as it came out (one that cannot tell how long its audio
// waited): nothing of it was lost, and its stamps are right again at its end.
inline constexpr std::chrono::milliseconds GAP_CONFIRM{300};
inline constexpr std::int64_t GAP_SPREAD_SAMPLES = 1'280;  // 80 ms
inline constexpr float MIC_MIX_GAIN = 0.7f;
inline constexpr float SYSTEM_MIX_GAIN = 0.3f;
inline constexpr auto LEVEL_EVENT_INTERVAL = std::chrono::milliseconds(33);
// An iteration's first receive waits for both sources at once, up to this while neither
// delivers: it bounds how late a stop, a pause or an absent source is noticed. A block wakes it
// as it comes, so the wait can be long without delaying audio (10 ms per source woke the loop
// about 100 times a second for nothing).
inline constexpr auto FIRST_RECEIVE_TIMEOUT = std::chrono::milliseconds(50);
// Blocks taken from one source in one iteration at most (10 s of 10 ms blocks); both sources
// are drained in turn, block by block, so a backlog of one never starves the other.
inline constexpr int MAX_DRAIN_BLOCKS = 1'000;
inline constexpr auto ACTIVITY_LOG_INTERVAL = std::chrono::seconds(2);
// How often a running recording asks for the system's default devices, to follow a change,
// when the host sends no news of a change.
inline constexpr auto DEFAULT_DEVICE_CHECK_INTERVAL = std::chrono::seconds(2);
inline constexpr auto PAUSE_POLL_INTERVAL = std::chrono::milliseconds(100);
inline constexpr auto CHUNK_SEND_TIMEOUT = std::chrono::seconds(2);
inline constexpr std::uint64_t BUFFER_STATUS_LOG_INTERVAL_MS = 10'000;
inline constexpr std::uint64_t PROCESSED_LOG_STEP = 80'000;
inline constexpr std::uint64_t BUFFER_SIZES_LOG_EVERY = 10'000;
inline constexpr float SILENCE_THRESHOLD = 0.001f;
inline constexpr auto SILENCE_WARNING_DURATION = std::chrono::seconds(30);
inline constexpr auto HEALTH_CHECK_INTERVAL = std::chrono::seconds(30);
inline constexpr std::size_t QUEUE_WARN_DEPTH = 100'000;
inline constexpr std::size_t QUEUE_INFO_DEPTH = 50'000;
inline constexpr int QUEUE_CRITICAL_STREAK = 4;
inline constexpr auto NO_AUDIO_ALERT_AGE = std::chrono::seconds(60);
// A stream that failed to reopen is tried again after 1 s, then 2, 4, 8 and at most 10 s.
inline constexpr auto REOPEN_FIRST_BACKOFF = std::chrono::seconds(1);
inline constexpr auto REOPEN_MAX_BACKOFF = std::chrono::seconds(10);

// max(mic, system, 44,100): the rate the devices are asked for and reported at.
std::uint32_t common_mixing_rate(std::uint32_t mic_rate, std::uint32_t system_rate);

// The shortest decimal form of a 32-bit float as a JSON number ("0.3", not
// "0.30000001192092896"). Non-finite values give 0.
double shortest_json_number(float value);

// Counters of the process, shared by every recording and never reset; they feed log lines only.
struct PipelineCounters {
  std::atomic<std::uint64_t> mic_received{0};
  std::atomic<std::uint64_t> mic_lags{0};
  std::atomic<std::uint64_t> system_received{0};
  std::atomic<std::uint64_t> system_lags{0};
  std::atomic<std::uint64_t> mix_stages{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> last_status_ms{0};
  std::atomic<bool> status_pending{true};
};
PipelineCounters& pipeline_counters();

enum class CaptureSource { mic, system };
enum class CaptureStage { start, mid };
std::string_view to_string(CaptureSource source);  // "mic", "system"
std::string_view to_string(CaptureStage stage);    // "start", "mid"

// ---- Silence warning -------------------------------------------------------------------

class SilenceDetector {
 public:
  enum class Change { none, warned, recovered };
  // One mixed block at `rate` Hz. Logs its own lines.
  Change feed(std::span<const float> block, std::uint32_t rate);
  bool warned() const { return warned_; }
  std::chrono::nanoseconds silent_duration() const { return silent_; }

 private:
  std::chrono::nanoseconds silent_{0};
  bool warned_ = false;
};

// ---- Capture sentinel ------------------------------------------------------------------

struct SentinelEvent {
  enum class Kind { no_audio_at_start, unrecoverable, recreate_stream, source_dead };
  Kind kind;
  CaptureSource source = CaptureSource::mic;  // recreate_stream, source_dead
  bool discard = false;                       // no_audio_at_start, unrecoverable
  CaptureStage stage() const {
    return kind == Kind::no_audio_at_start ? CaptureStage::start : CaptureStage::mid;
  }
  bool operator==(const SentinelEvent&) const = default;
};

struct SourceWatch {
  std::optional<SteadyTime> silent_since;
  std::optional<SteadyTime> last_action;
  std::uint64_t activity = 0;
  std::uint32_t attempts = 0;
  bool had_audio = false;
  bool dead_reported = false;
};

// Watches whether each source still delivers samples (any samples: digital silence is alive).
class CaptureSentinel {
 public:
  static constexpr auto startup_timeout = std::chrono::seconds(10);
  static constexpr auto silence_timeout = std::chrono::seconds(10);
  static constexpr auto recreate_cooldown = std::chrono::seconds(30);
  static constexpr auto dead_retry_interval = std::chrono::seconds(300);
  static constexpr std::uint32_t max_attempts = 3;

  CaptureSentinel(SteadyTime started_at, bool system_enabled);
  void credit(CaptureSource source, std::uint64_t samples);
  // At most two events, the microphone's first. `reset` (the paused path) restarts both
  // silence clocks and decides nothing.
  std::vector<SentinelEvent> check(SteadyTime now, bool reset);
  bool finished() const { return finished_; }
  const SourceWatch& watch(CaptureSource source) const {
    return source == CaptureSource::mic ? mic_ : system_;
  }

 private:
  std::optional<SentinelEvent> check_source(SourceWatch& watch, CaptureSource source,
                                            SteadyTime now);
  SteadyTime started_at_;
  SourceWatch mic_;
  SourceWatch system_;
  bool system_enabled_;
  bool finished_ = false;
};

// ---- Health check ----------------------------------------------------------------------

// The receiver-queue band of one health check, and the streak it leaves.
enum class QueueBand { warn, info, returned_to_normal, normal };
struct QueueVerdict {
  QueueBand band;
  bool critical = false;  // warn with the streak at 4 or more
};
QueueVerdict classify_queues(std::size_t mic_depth, std::size_t system_depth, int& streak);

// ---- The core --------------------------------------------------------------------------

struct MixOutcome {
  enum class End { loop_top, no_block, appended };
  End end = End::no_block;
  std::optional<float> level;  // emit "mic-level" with this value
  SilenceDetector::Change silence = SilenceDetector::Change::none;
  std::size_t appended = 0;  // 16 kHz samples added to the streaming buffer
};

// The mixing stage aligns the two sources by their sample clocks. Every source has a position
// on one timeline of 16 kHz samples that follows the monotonic clock: when its first blocks
// arrive (after the start, a resume or a switch of its device) they are placed so that the last
// of them ends now; from then on its position advances by the samples it delivers, whatever
// their timing. The mix emits the interval both sources have covered, each at its weight; a
// source that has delivered nothing for an interval the bound has passed counts as absent
// there (silence at its weight), and its samples that come later for it are dropped and
// counted. A source that has never delivered in this recording leaves the other at full scale.
class PipelineCore {
 public:
  struct Config {
    std::uint32_t mic_rate = 48'000;
    std::uint32_t system_rate = 48'000;
    SteadyTime start{};
    // The system source takes part in the sentinel's decisions (it is an output's loopback).
    bool system_enabled = true;
    bool sentinel_armed = true;
  };
  explicit PipelineCore(const Config& config);

  // A block from a source's receive, at `now` (blocks of one drain share its time). `first` is
  // the iteration's first receive (counted in the process-wide totals and their log lines);
  // drained blocks pass false. `captured_at`: when the block's first sample was captured, on
  // the same clock as `now`, where the host knows it.
  void receive(CaptureSource source, std::span<const float> block, bool first, SteadyTime now,
               std::optional<SteadyTime> captured_at = std::nullopt);
  // A lag on the first receive (counted and logged) or while draining (logged).
  void lagged(CaptureSource source, bool first);

  // The activity step after each receive: logs and restarts the 2 s window when due, and
  // credits the sentinel.
  void activity_step(CaptureSource source, SteadyTime now);

  // The sentinel's step on the running path (reset false) or the paused path (reset true).
  std::vector<SentinelEvent> sentinel_step(SteadyTime now, bool reset);

  // The mixing and level stage; `running` as read now. When stopping everything either source
  // delivered is mixed out.
  MixOutcome mix(SteadyTime now, bool running);

  // The stop's instant: what a source placed by capture time captured after it is not kept
  // (the mix that is not running leaves it out).
  void begin_stop(SteadyTime at);
  // Whether every source placed by capture time has delivered up to the stop's instant, or
  // counts as absent there (it never delivered, or delivered nothing for
  // ALIGNMENT_WAIT_BOUND).
  bool stop_reached(SteadyTime now);
  // Whether what `source` delivered reaches `at`, or it cannot tell or counts as absent there
  // (it never delivered, is not placed by capture time, or delivered nothing for
  // ALIGNMENT_WAIT_BOUND).
  bool captured_to(CaptureSource source, SteadyTime at, SteadyTime now) const;
  // Whether `source` delivers (within `bound`) and is placed by capture time.
  bool delivering_by_capture_time(CaptureSource source, SteadyTime now,
                                  std::chrono::nanoseconds bound = ALIGNMENT_WAIT_BOUND) const;
  // 16 kHz samples dropped because they were captured after the stop's instant.
  std::uint64_t after_stop_dropped() const { return after_stop_dropped_; }

  // The chunk step; `running` as read now, `wall_ms` the wall clock (status line). A chunk to
  // hand to the sender, or none.
  std::optional<AudioChunk> cut(bool running, std::uint64_t wall_ms);

  // The end of the pipeline: all that the streaming buffer still holds, as one final chunk.
  std::optional<AudioChunk> take_final_chunk();

  // Pausing: everything the sources delivered is mixed out into the streaming buffer and the
  // alignment is reset; resuming restarts the timeline at `now`.
  MixOutcome pause_sources(SteadyTime now);
  void resume_sources(SteadyTime now);

  // After a device switch: `new_mic_rate` / `new_system_rate` are set for each source whose
  // stream was replaced. A replaced source keeps what it delivered, gets a converter for its new
  // rate and is placed afresh when its new stream delivers; the other source is untouched.
  // Restarts the microphone activity window when it was replaced.
  void apply_switch(std::optional<std::uint32_t> new_mic_rate,
                    std::optional<std::uint32_t> new_system_rate, SteadyTime now);

  // While `source`'s stream is being replaced by one opened at `opened_at`: the mix goes no
  // further than that until the switch is applied (apply_switch).
  void hold_source(CaptureSource source, SteadyTime opened_at);
  // After a switch of `source`: what its old stream delivered past `at`, where its new stream's
  // capture begins, and that is not mixed yet, is left out (the new stream holds that time).
  void end_source_at(CaptureSource source, SteadyTime at);

  // A source's capture failed (its stream stopped delivering for good): it is placed afresh
  // when it delivers again.
  void reset_source(CaptureSource source);

  // At the recording's end: the [GAP] line of a stretch mixed without a source that is still
  // open, and the one line on samples dropped because they came for an interval already mixed
  // (nothing when none were).
  void log_late_drops();

  bool health_due(SteadyTime now) const {
    return now - last_health_check_at_ >= HEALTH_CHECK_INTERVAL;
  }
  // Runs the health check's queue and no-audio parts (the stream-validation lines are the
  // driver's, which knows the streams).
  void health_check(SteadyTime now, std::size_t mic_depth, std::size_t system_depth,
                    std::optional<SteadyTime> last_audio_at);

  std::uint32_t mic_rate() const { return mic_.rate; }
  std::uint32_t system_rate() const { return system_.rate; }
  std::uint32_t mixing_rate() const { return MIXING_RATE; }
  // A source's samples at 16 kHz not mixed yet (placed on the timeline or waiting for it).
  std::size_t buffered(CaptureSource source) const;
  const std::vector<float>& streaming_buffer() const { return streaming_buffer_; }
  const CaptureSentinel& sentinel() const { return sentinel_; }
  const SilenceDetector& silence() const { return silence_; }
  int large_queue_streak() const { return large_queue_streak_; }
  bool sentinel_armed() const { return sentinel_armed_; }
  std::uint64_t late_dropped(CaptureSource source) const { return lane(source).late_dropped; }
  // 16 kHz samples of silence inserted into `source` where its capture lost audio.
  std::uint64_t gap_samples(CaptureSource source) const { return lane(source).gaps; }
  // 16 kHz samples of silence mixed for `source` where it counted as absent (it had delivered
  // nothing for ALIGNMENT_WAIT_BOUND, or nothing up to a stop or a pause).
  std::uint64_t absent_samples(CaptureSource source) const { return lane(source).absent; }
  double drift_correction(CaptureSource source) const {
    return lane(source).resampler.correction();
  }

 private:
  struct Lane {
    Lane(std::uint32_t device_rate) : rate(device_rate), resampler(device_rate, MIXING_RATE) {}
    std::uint32_t rate;
    audio_processing::Resampler resampler;
    // Samples placed on the timeline: buffer[0] is at position `start`.
    audio_processing::SampleFifo buffer;
    std::int64_t start = 0;
    bool placed = false;
    // Blocks waiting to be placed (the first drain after a start, resume or switch).
    std::vector<float> pending;
    std::optional<SteadyTime> pending_at;
    // The capture time of the first pending block; a lane placed by it follows its blocks'
    // capture times from then on (`stamped`).
    std::optional<SteadyTime> pending_captured_at;
    // The earliest capture times the pending blocks told, in order (pending_stamps of them),
    // each with the reading it came from: a block that tells what the block before told (within
    // PLACEMENT_SAME_READING) had it carried on by count from the same reading.
    struct Told {
      SteadyTime at;
      std::uint32_t reading;
    };
    std::array<Told, 8> pending_earliest{};
    std::size_t pending_stamps = 0;
    std::optional<SteadyTime> pending_last_told;
    std::uint32_t pending_readings = 0;
    bool stamped = false;
    SteadyTime pending_since{};
    std::uint64_t pending_input = 0;  // device samples pending
    bool ever_placed = false;
    // Placed by capture times for the recording's first time: held out of the mix until a drift
    // window has checked the placement (PLACEMENT_CHECK_SAMPLES); the device samples measured
    // since, and the least lags of them, in order (check_lags of them).
    bool checking = false;
    std::uint64_t check_input = 0;
    std::array<std::int64_t, 4> check_least{};
    std::size_t check_lags = 0;
    std::int64_t skip = 0;  // samples still to leave out: the end of an overlap at a switch
    // The input samples of the blocks in a row that came more than RESYNC_SAMPLES behind their
    // capture times, and the least and most of that lag.
    std::uint64_t gap_input = 0;
    std::int64_t gap_floor = 0;
    std::int64_t gap_ceiling = 0;
    bool ever_delivered = false;
    std::optional<SteadyTime> last_receive_at;
    // While its stream is being replaced: the mix goes no further than here, where the new
    // stream's capture may begin.
    std::optional<std::int64_t> hold;
    std::uint64_t late_dropped = 0;
    // Drift: the smallest lag behind the clock in the current window.
    SteadyTime window_start{};
    std::optional<std::int64_t> lag_floor;
    // By capture times: the last window's lag, a window's lag that stepped from it (waiting for
    // the next window), and whether the lane follows a step ahead (nothing is learnt meanwhile).
    std::optional<std::int64_t> last_floor;
    std::optional<std::int64_t> stepped_floor;
    bool following_step = false;
    bool correcting = false;
    double rate_correction = 0.0;  // the source's rate as learnt from its capture times
    // The least lag of the window as it would be without the window's correction (that is,
    // where the window began); the one of the window the rate is measured from next, and the
    // correction (its integral over time, and that time) applied from there to the current
    // window.
    std::optional<std::int64_t> rate_floor;
    std::optional<std::int64_t> rate_from;
    double applied = 0.0;
    double applied_seconds = 0.0;
    // How far behind its capture times the lane stays after lasting steps behind them that no
    // loss explains (16 kHz samples, never negative): its lags are measured from here.
    std::int64_t baseline = 0;
    std::uint64_t gaps = 0;  // 16 kHz samples of silence inserted for lost capture
    // At a switch: how far behind its capture times the old stream's samples stood (16 kHz
    // samples) and its baseline, which the new stream is placed and measured by.
    std::int64_t seam = 0;
    std::int64_t seam_baseline = 0;
    // Mixed without it: in all, and the stretch not told yet (one line each). Only after the
    // lane's first mixed sample: a source whose first audio was captured later lost nothing.
    std::uint64_t absent = 0;
    std::int64_t absent_run = 0;
    bool mixed = false;
    // The longest a block of the activity window reached us after its capture ended.
    std::chrono::nanoseconds held_back{0};
    std::int64_t end() const { return start + static_cast<std::int64_t>(buffer.size()); }
  };
  Lane& lane(CaptureSource source) { return source == CaptureSource::mic ? mic_ : system_; }
  const Lane& lane(CaptureSource source) const {
    return source == CaptureSource::mic ? mic_ : system_;
  }
  std::int64_t position(SteadyTime t) const;
  void place(Lane& lane);
  void append(Lane& lane, std::span<const float> samples);
  void convert(Lane& lane, std::span<const float> block);
  void measure_drift(Lane& lane, std::int64_t lag, SteadyTime now);
  // The end of a first placement's check, at a drift window whose least lag is `floor`: the
  // lane moved back where its stamps since it was placed bear that out. Returns by how much
  // (16 kHz samples; 0: left where it is).
  std::int64_t check_placement(Lane& lane, std::int64_t floor);
  // Silence for `samples` of the lane's source that will never come, with its log line.
  void insert_gap(Lane& lane, std::int64_t samples, std::string_view why);
  void flush_resampler(Lane& lane);
  void forget_placement(Lane& lane);
  void drop_after_stop();
  // Whether a lane's pending blocks may be placed: at once by arrival; by capture time once
  // PLACEMENT_SETTLE has shown the earliest time stamp.
  bool settled(const Lane& lane, SteadyTime now) const;
  MixOutcome emit_until(std::int64_t until, SteadyTime now);
  // The [GAP] line of the lane's stretch mixed without it, if any.
  void end_absence(Lane& lane);
  // Counts and logs `added` samples just mixed into the streaming buffer.
  void count_mixed(std::size_t added);

  Lane mic_;
  Lane system_;
  SteadyTime origin_time_;
  std::int64_t origin_position_ = 0;
  std::int64_t emitted_ = 0;
  bool emitted_since_restart_ = false;
  bool timeline_started_ = false;
  std::optional<SteadyTime> stop_at_;
  std::uint64_t after_stop_dropped_ = 0;
  std::vector<float> scratch_;
  std::vector<float> streaming_buffer_;
  std::uint64_t mic_activity_ = 0;
  std::uint64_t system_activity_ = 0;
  SteadyTime mic_activity_since_;
  SteadyTime system_activity_since_;
  SteadyTime last_level_at_;
  SteadyTime last_health_check_at_;
  int large_queue_streak_ = 0;
  SilenceDetector silence_;
  CaptureSentinel sentinel_;
  bool sentinel_armed_;
};

}  // namespace app_lib::recording_service
