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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "services/recording_state.h"

namespace app_lib::recording_service {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kPipelineTarget = "app_lib::services::recording_service";
inline constexpr const char* kAudioCoreTarget = "app_lib::audio::core";

inline constexpr std::uint64_t CHUNK_SAMPLES = 480'000;
inline constexpr std::size_t STREAMING_BUFFER_CAPACITY = 960'000;
inline constexpr std::size_t CHUNK_CHANNEL_CAPACITY = 200;
inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16'000;
inline constexpr std::uint32_t COMMON_MIX_MIN_RATE = 44'100;
inline constexpr std::size_t MIN_MIX_SAMPLES = 480;
inline constexpr float MIC_MIX_GAIN = 0.7f;
inline constexpr float SYSTEM_MIX_GAIN = 0.3f;
inline constexpr auto LEVEL_EVENT_INTERVAL = std::chrono::milliseconds(33);
inline constexpr auto FIRST_RECEIVE_TIMEOUT = std::chrono::milliseconds(10);
inline constexpr auto DRAIN_RECEIVE_TIMEOUT = std::chrono::milliseconds(1);
inline constexpr int MAX_DRAIN_BLOCKS = 10;
inline constexpr auto ACTIVITY_LOG_INTERVAL = std::chrono::seconds(2);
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

// max(mic, system, 44,100).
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

  // A block from a source's receive. `first` is the iteration's first receive (counted in the
  // process-wide totals and their log lines); drained blocks pass false.
  void receive(CaptureSource source, std::span<const float> block, bool first);
  // A lag on the first receive (counted and logged) or while draining (logged).
  void lagged(CaptureSource source, bool first);

  // The activity step after each receive: logs and restarts the 2 s window when due, and
  // credits the sentinel.
  void activity_step(CaptureSource source, SteadyTime now);

  // The sentinel's step on the running path (reset false) or the paused path (reset true).
  std::vector<SentinelEvent> sentinel_step(SteadyTime now, bool reset);

  // The mixing and level stage; `running` as read now.
  MixOutcome mix(SteadyTime now, bool running);

  // The chunk step; `running` as read now, `wall_ms` the wall clock (status line). A chunk to
  // hand to the sender, or none.
  std::optional<AudioChunk> cut(bool running, std::uint64_t wall_ms);

  // The end of the pipeline: all that the streaming buffer still holds, as one final chunk.
  std::optional<AudioChunk> take_final_chunk();

  // Pausing empties the two source buffers.
  void clear_source_buffers();

  // After a device switch: `new_mic_rate` / `new_system_rate` are set for each source whose
  // stream was replaced. Mixes the leftovers both buffers cover at the old rate into the
  // streaming buffer, recomputes the mixing rate, and empties the buffer of each replaced
  // source (both when the mixing rate changed); the buffer of a source whose stream stayed
  // keeps its samples. Restarts the microphone activity window when it was replaced.
  void apply_switch(std::optional<std::uint32_t> new_mic_rate,
                    std::optional<std::uint32_t> new_system_rate, SteadyTime now);

  bool health_due(SteadyTime now) const { return now - last_health_check_at_ >= HEALTH_CHECK_INTERVAL; }
  // Runs the health check's queue and no-audio parts (the stream-validation lines are the
  // driver's, which knows the streams).
  void health_check(SteadyTime now, std::size_t mic_depth, std::size_t system_depth,
                    std::optional<SteadyTime> last_audio_at);

  std::uint32_t mic_rate() const { return mic_rate_; }
  std::uint32_t system_rate() const { return system_rate_; }
  std::uint32_t mixing_rate() const { return mixing_rate_; }
  const std::vector<float>& mic_buffer() const { return mic_buffer_; }
  const std::vector<float>& system_buffer() const { return system_buffer_; }
  const std::vector<float>& streaming_buffer() const { return streaming_buffer_; }
  const CaptureSentinel& sentinel() const { return sentinel_; }
  const SilenceDetector& silence() const { return silence_; }
  int large_queue_streak() const { return large_queue_streak_; }
  bool sentinel_armed() const { return sentinel_armed_; }

 private:
  std::vector<float>& buffer(CaptureSource source) {
    return source == CaptureSource::mic ? mic_buffer_ : system_buffer_;
  }
  void append_converted(CaptureSource source, std::span<const float> block);
  void append_mixed(std::span<const float> block_at_mixing_rate);

  std::uint32_t mic_rate_;
  std::uint32_t system_rate_;
  std::uint32_t mixing_rate_;
  std::vector<float> mic_buffer_;
  std::vector<float> system_buffer_;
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
