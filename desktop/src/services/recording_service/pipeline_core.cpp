#include "services/recording_service/pipeline_core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace app_lib::recording_service {

namespace log = base::log;

std::uint32_t common_mixing_rate(std::uint32_t mic_rate, std::uint32_t system_rate) {
  return std::max({mic_rate, system_rate, kCommonMixMinRate});
}

double shortest_json_number(float value) {
  if (!std::isfinite(value)) return 0.0;
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof(text) - 1, value);
  if (ec != std::errc()) return static_cast<double>(value);
  *end = '\0';
  return std::strtod(text, nullptr);
}

PipelineCounters& pipeline_counters() {
  static PipelineCounters counters;
  return counters;
}

std::string_view to_string(CaptureSource source) {
  return source == CaptureSource::mic ? "mic" : "system";
}
std::string_view to_string(CaptureStage stage) {
  return stage == CaptureStage::start ? "start" : "mid";
}

// ---- Silence -----------------------------------------------------------------------------

SilenceDetector::Change SilenceDetector::feed(std::span<const float> block, std::uint32_t rate) {
  // A NaN compares false, so it never counts as sound.
  const bool sound = std::any_of(block.begin(), block.end(),
                                 [](float s) { return std::fabs(s) > SILENCE_THRESHOLD; });
  if (sound) {
    silent_ = std::chrono::nanoseconds(0);
    if (warned_) {
      warned_ = false;
      log::info(kPipelineTarget,
                "[SILENCE DETECTOR] Significant audio resumed after silence warning");
      return Change::recovered;
    }
    return Change::none;
  }
  if (rate > 0) {
    const double seconds = static_cast<double>(block.size()) / static_cast<double>(rate);
    silent_ += std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
  }
  if (!warned_ && silent_ >= SILENCE_WARNING_DURATION) {
    warned_ = true;
    log::warn(kPipelineTarget,
              "[SILENCE DETECTOR] Capture has been below {} (~-60 dBFS) for {}s - audio input "
              "appears muted or blocked",
              SILENCE_THRESHOLD, SILENCE_WARNING_DURATION.count());
    return Change::warned;
  }
  return Change::none;
}

// ---- Sentinel ----------------------------------------------------------------------------

namespace {
std::chrono::nanoseconds age(SteadyTime now, SteadyTime then) {
  return now > then ? now - then : std::chrono::nanoseconds(0);
}
}  // namespace

CaptureSentinel::CaptureSentinel(SteadyTime started_at, bool system_enabled)
    : started_at_(started_at), system_enabled_(system_enabled) {
  mic_.silent_since = started_at;
  system_.silent_since = started_at;
}

void CaptureSentinel::credit(CaptureSource source, std::uint64_t samples) {
  (source == CaptureSource::mic ? mic_ : system_).activity += samples;
}

std::vector<SentinelEvent> CaptureSentinel::check(SteadyTime now, bool reset) {
  if (finished_) return {};
  if (reset) {
    for (auto* w : {&mic_, &system_}) {
      w->activity = 0;
      w->silent_since.reset();
    }
    return {};
  }
  for (auto* w : {&mic_, &system_}) {
    if (w->activity > 0) {
      w->had_audio = true;
      w->dead_reported = false;
      w->silent_since.reset();
      w->attempts = 0;
      w->last_action.reset();
      w->activity = 0;
    } else if (!w->silent_since) {
      w->silent_since = now;
    }
  }
  if (!mic_.had_audio && !system_.had_audio && age(now, started_at_) >= startup_timeout) {
    finished_ = true;
    return {SentinelEvent{SentinelEvent::Kind::no_audio_at_start, CaptureSource::mic, true}};
  }
  auto gone = [&](const SourceWatch& w) {
    return w.attempts >= max_attempts && w.silent_since &&
           age(now, *w.silent_since) >= silence_timeout;
  };
  if (gone(mic_) && (!system_enabled_ || gone(system_))) {
    finished_ = true;
    return {SentinelEvent{SentinelEvent::Kind::unrecoverable, CaptureSource::mic,
                          !mic_.had_audio && !system_.had_audio}};
  }
  std::vector<SentinelEvent> events;
  if (auto e = check_source(mic_, CaptureSource::mic, now)) events.push_back(*e);
  if (system_enabled_) {
    if (auto e = check_source(system_, CaptureSource::system, now)) events.push_back(*e);
  }
  return events;
}

std::optional<SentinelEvent> CaptureSentinel::check_source(SourceWatch& w, CaptureSource source,
                                                           SteadyTime now) {
  if (!w.silent_since || age(now, *w.silent_since) < silence_timeout) return std::nullopt;
  if (w.attempts < max_attempts) {
    if (w.last_action && age(now, *w.last_action) < recreate_cooldown) return std::nullopt;
    ++w.attempts;
  } else if (!w.dead_reported) {
    w.dead_reported = true;
    w.last_action = now;
    return SentinelEvent{SentinelEvent::Kind::source_dead, source, false};
  } else if (w.last_action && age(now, *w.last_action) < dead_retry_interval) {
    return std::nullopt;
  }
  w.last_action = now;
  w.silent_since = now;
  return SentinelEvent{SentinelEvent::Kind::recreate_stream, source, false};
}

// ---- Health ------------------------------------------------------------------------------

QueueVerdict classify_queues(std::size_t mic_depth, std::size_t system_depth, int& streak) {
  if (mic_depth > QUEUE_WARN_DEPTH || system_depth > QUEUE_WARN_DEPTH) {
    ++streak;
    return {QueueBand::warn, streak >= QUEUE_CRITICAL_STREAK};
  }
  if (mic_depth > QUEUE_INFO_DEPTH || system_depth > QUEUE_INFO_DEPTH) return {QueueBand::info};
  if (streak >= 1) {
    streak = 0;
    return {QueueBand::returned_to_normal};
  }
  return {QueueBand::normal};
}

// ---- Core --------------------------------------------------------------------------------

PipelineCore::PipelineCore(const Config& config)
    : mic_(config.mic_rate),
      system_(config.system_rate),
      origin_time_(config.start),
      mic_activity_since_(config.start),
      system_activity_since_(config.start),
      last_level_at_(config.start),
      last_health_check_at_(config.start),
      sentinel_(config.start, config.system_enabled),
      sentinel_armed_(config.sentinel_armed) {
  streaming_buffer_.reserve(STREAMING_BUFFER_CAPACITY);
}

std::int64_t PipelineCore::position(SteadyTime t) const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_time_).count();
  // Floor division, so that a time before the origin maps below it.
  const std::int64_t scaled = ns * static_cast<std::int64_t>(MIXING_RATE);
  std::int64_t q = scaled / 1'000'000'000;
  if (scaled % 1'000'000'000 < 0) --q;
  return origin_position_ + q;
}

std::size_t PipelineCore::buffered(CaptureSource source) const {
  const auto& l = lane(source);
  return l.buffer.size() + l.pending.size();
}

// Appends converted samples at the lane's end; what falls before the mixed point came too late.
void PipelineCore::append(Lane& l, std::span<const float> samples) {
  if (l.skip > 0) {
    const auto skipped = std::min<std::int64_t>(l.skip, static_cast<std::int64_t>(samples.size()));
    samples = samples.subspan(static_cast<std::size_t>(skipped));
    l.skip -= skipped;
  }
  if (samples.empty()) return;
  if (l.buffer.empty() && l.start < emitted_) {
    const auto late =
        std::min<std::int64_t>(emitted_ - l.start, static_cast<std::int64_t>(samples.size()));
    l.late_dropped += static_cast<std::uint64_t>(late);
    l.start += late;
    samples = samples.subspan(static_cast<std::size_t>(late));
  }
  l.buffer.append(samples);
}

// Converts a block of the lane's source and appends it. The converter writes straight into the
// lane; only the rest of an overlap to leave out goes through the scratch buffer.
void PipelineCore::convert(Lane& l, std::span<const float> block) {
  if (l.skip > 0) {
    scratch_.clear();
    l.resampler.process(block, scratch_);
    append(l, scratch_);
    return;
  }
  const bool was_empty = l.buffer.empty();
  l.resampler.process(block, l.buffer.back_storage());
  if (was_empty && l.start < emitted_) {
    const auto late =
        std::min<std::int64_t>(emitted_ - l.start, static_cast<std::int64_t>(l.buffer.size()));
    l.late_dropped += static_cast<std::uint64_t>(late);
    l.start += late;
    l.buffer.consume(static_cast<std::size_t>(late));
  }
}

// Places the lane's first blocks at the capture time of the first, or, where it is not known,
// so that the last of them ends when they arrived (less the converter's delay). After the
// lane's old samples, a gap is silence; in an overlap, new samples placed by capture time give
// way to the old ones (both streams captured that time: they are joined where the old one
// ends), others are moved just behind them.
void PipelineCore::place(Lane& l) {
  if (!l.pending_at) return;
  const std::int64_t n = static_cast<std::int64_t>(l.pending.size());
  const auto latency = static_cast<std::int64_t>(l.resampler.output_latency());
  // By the capture time of the first block where it is known, else so that the last block
  // ends when it arrived.
  l.stamped = l.pending_captured_at.has_value();
  // (An earliest stamp with no other near it is an odd one: PLACEMENT_ODD_STAMP. Borne out by
  // another reading first; where none is, by the same reading in another block.)
  const auto& told = l.pending_earliest;
  const auto borne_out = [&](bool other_reading) {
    for (std::size_t i = 0; l.stamped && i + 1 < l.pending_stamps; ++i) {
      for (std::size_t j = i + 1; j < l.pending_stamps; ++j) {
        if (told[j].at - told[i].at > PLACEMENT_ODD_STAMP) break;
        if (other_reading && told[j].reading == told[i].reading) continue;
        l.pending_captured_at = told[i].at;
        return true;
      }
    }
    return false;
  };
  if (!borne_out(true)) borne_out(false);
  // (The converter holds back its delay: its first output sample is the first input's.)
  std::int64_t at =
      l.stamped ? position(*l.pending_captured_at) - l.seam : position(*l.pending_at) - latency - n;
  const std::int64_t seam_baseline = l.stamped ? l.seam_baseline : 0;
  l.seam = 0;
  l.seam_baseline = 0;
  if (l.stamped) {
    log::info(
        kPipelineTarget,
        "The {} audio placed by its capture times: its first sample {:.1f} ms before its "
        "first block arrived, {:.1f} ms before the last",
        &l == &mic_ ? "microphone" : "system",
        std::chrono::duration<double, std::milli>(l.pending_since - *l.pending_captured_at).count(),
        std::chrono::duration<double, std::milli>(*l.pending_at - *l.pending_captured_at).count());
  }
  l.pending_captured_at.reset();
  if (l.stamped && l.ever_placed && at < l.end()) {
    const auto overlap = std::min<std::int64_t>(l.end() - at, n);
    l.pending.erase(l.pending.begin(), l.pending.begin() + static_cast<std::ptrdiff_t>(overlap));
    l.skip = l.end() - at - overlap;  // the rest of the overlap comes with the next blocks
    at = l.end();
  }
  if (!l.buffer.empty()) {
    const std::int64_t end = l.end();
    if (at > end) insert_gap(l, at - end, "between what it delivered before and after");
  } else if (!emitted_since_restart_ && (at < emitted_ || !timeline_started_)) {
    // The first source to deliver starts the timeline, so that a stream's start-up is not
    // silence; blocks captured before the pipeline started (the receivers were subscribed
    // first) make it reach back to them.
    emitted_ = at;
    l.start = at;
    timeline_started_ = true;
  } else {
    l.start = at;  // what falls before the mixed point is dropped as late
  }
  append(l, l.pending);
  l.pending.clear();
  l.window_start = *l.pending_at;
  l.lag_floor.reset();
  l.rate_floor.reset();
  l.last_floor.reset();
  l.stepped_floor.reset();
  l.following_step = false;
  l.baseline = seam_baseline;
  l.rate_from.reset();
  l.pending_at.reset();
  l.placed = true;
  l.checking = l.stamped && !l.ever_placed;
  l.check_input = 0;
  l.check_lags = 0;
  l.ever_placed = true;
}

std::int64_t PipelineCore::check_placement(Lane& l, std::int64_t floor) {
  // The least lag that another one comes near (one odd stamp moves nothing).
  constexpr std::int64_t near = PLACEMENT_ODD_STAMP.count() * MIXING_RATE / 1'000;
  std::optional<std::int64_t> least;
  for (std::size_t i = 0; i + 1 < l.check_lags; ++i) {
    if (l.check_least[i + 1] - l.check_least[i] <= near) {
      least = l.check_least[i];
      break;
    }
  }
  l.check_lags = 0;
  if (!least || *least >= -PLACEMENT_CHECK_SAMPLES) return 0;
  const std::int64_t back = -*least;
  l.start -= back;
  if (l.start < emitted_) {
    if (!emitted_since_restart_) {
      emitted_ = l.start;  // nothing is mixed yet: the timeline reaches back to it
    } else {
      // (Only where the other source was mixed alone meanwhile.)
      const auto late =
          std::min<std::int64_t>(emitted_ - l.start, static_cast<std::int64_t>(l.buffer.size()));
      l.buffer.consume(static_cast<std::size_t>(late));
      l.late_dropped += static_cast<std::uint64_t>(late);
      l.start += late;
    }
  }
  l.gap_input = 0;
  log::info(kPipelineTarget,
            "The {} audio stood {:.1f} ms later than its capture times since it was placed "
            "(least lag of the last drift window {:.1f} ms): moved back by that before it was "
            "mixed",
            &l == &mic_ ? "microphone" : "system", static_cast<double>(back) * 1e3 / MIXING_RATE,
            static_cast<double>(floor) * 1e3 / MIXING_RATE);
  return back;
}

void PipelineCore::insert_gap(Lane& l, std::int64_t samples, std::string_view why) {
  if (samples <= 0) return;
  if (l.buffer.empty()) {
    l.start += samples;
  } else {
    l.buffer.append_silence(static_cast<std::size_t>(samples));
  }
  l.gaps += static_cast<std::uint64_t>(samples);
  log::warn(kPipelineTarget, "[GAP] {:.1f} ms of silence inserted into the {} audio: {}",
            static_cast<double>(samples) * 1e3 / MIXING_RATE, &l == &mic_ ? "microphone" : "system",
            why);
}

namespace {
// By capture times: the correction beyond the learnt rate that takes `lag` back over the horizon,
// within DRIFT_MAX_TRIM.
double trim(std::int64_t lag) {
  return std::clamp(static_cast<double>(lag) / (DRIFT_HORIZON_SECONDS * MIXING_RATE),
                    -DRIFT_MAX_TRIM, DRIFT_MAX_TRIM);
}
}  // namespace

// `lag`: how far the lane's end is behind where its capture says it belongs (by the blocks'
// capture times, or for a lane without them by their arrival, which is never earlier).
void PipelineCore::measure_drift(Lane& l, std::int64_t lag, SteadyTime now) {
  l.lag_floor = l.lag_floor ? std::min(*l.lag_floor, lag) : lag;
  // For the rate, the lag as it would be without the correction applied in this window: its
  // least is then where the window began, whichever way the correction moves the lane.
  const double seconds = std::chrono::duration<double>(now - l.window_start).count();
  const auto uncorrected =
      lag +
      static_cast<std::int64_t>(std::llround(l.resampler.correction() * seconds * MIXING_RATE));
  l.rate_floor = l.rate_floor ? std::min(*l.rate_floor, uncorrected) : uncorrected;
  if (l.checking) {
    auto& least = l.check_least;
    if (l.check_lags < least.size()) {
      least[l.check_lags++] = lag;
    } else if (lag < least.back()) {
      least.back() = lag;
    }
    std::sort(least.begin(), least.begin() + static_cast<std::ptrdiff_t>(l.check_lags));
  }
  if (now - l.window_start < (l.stamped ? DRIFT_WINDOW : DRIFT_ARRIVAL_WINDOW)) return;
  std::int64_t floor = *l.lag_floor;
  std::int64_t rate_floor = *l.rate_floor;
  l.lag_floor.reset();
  l.rate_floor.reset();
  // The correction applied in this window, and from where the rate is measured next.
  const double window_applied = l.resampler.correction() * seconds;
  const auto measure_from_here = [&] {
    l.rate_from = rate_floor;
    l.applied = window_applied;
    l.applied_seconds = seconds;
  };
  l.window_start = now;
  if (floor > RESYNC_SAMPLES && !l.stamped) {
    // The source lost capture (nothing arrives for that time, ever): the gap is silence.
    insert_gap(l, floor, "its capture lost that audio");
    l.correcting = false;
    l.resampler.set_correction(0.0);
    return;
  }
  // Far ahead of the clock is a backlog delivered at once, not a clock running fast (capture
  // times tell the two apart: there it is the clock).
  if (floor < -RESYNC_SAMPLES && !l.stamped) return;
  if (l.stamped && l.checking) {
    // Too little of its audio yet (a source held back right after its first bytes): the check
    // goes on, and nothing is corrected or learnt meanwhile.
    if (l.check_input * 1'000 < static_cast<std::uint64_t>(l.rate) * PLACEMENT_CHECK_AUDIO.count())
      return;
    l.checking = false;
    if (check_placement(l, floor) > 0) {
      // Measured as if it had been placed there: at its stamps (as the lag that placed it
      // tells, not the window's least, which may be an odd stamp).
      rate_floor -= floor;
      floor = 0;
    }
  }
  if (l.stamped) {
    // The lag is measured from the lane's baseline (where lasting steps behind its capture
    // times left it). A lag that stepped since the last window waits for the next one: back near
    // where it was, it was one odd time stamp and is forgotten; still away, the step lasts and is
    // followed, never learnt as the source's rate. Behind its stamps (the audio came later
    // than its count says, by less than the gap rule's bound) nothing is inserted: nothing of
    // it was shown lost (a source whose delivery got later by a processing cycle, a timing
    // that jumped), so the lane stays where it is and the step becomes its baseline. Ahead of
    // them, the baseline goes back first, and the rest is followed by the correction.
    const auto stepped = [&] {
      return l.last_floor && std::abs(floor - *l.last_floor) > DRIFT_STEP_SAMPLES;
    };
    if (!l.stepped_floor && stepped()) {
      l.stepped_floor = floor;
      // (The rate is measured over this window as well, from where it was measured before.)
      l.applied += window_applied;
      l.applied_seconds += seconds;
      return;
    }
    if (std::exchange(l.stepped_floor, std::nullopt) && stepped()) {
      const std::int64_t raw = floor + l.baseline;
      l.baseline = std::max<std::int64_t>(raw, 0);
      rate_floor += raw - l.baseline - floor;
      floor = raw - l.baseline;
      if (floor < 0) l.following_step = true;
      measure_from_here();  // the step is no rate
    }
    l.last_floor = floor;
    if (l.following_step) {
      measure_from_here();
      // The lane is brought back to its capture times at its learnt rate plus the correction.
      // The window's least lag is the one at its start; by its end the correction has taken
      // off its share, so that is where the lane stands now.
      const double taken = std::min(l.resampler.correction() - l.rate_correction, 0.0) *
                           std::chrono::duration<double>(DRIFT_WINDOW).count() * MIXING_RATE;
      const auto now_lag = floor - static_cast<std::int64_t>(std::llround(taken));
      l.correcting = now_lag < -DRIFT_STOP_SAMPLES;
      l.following_step = l.correcting;
      l.resampler.set_correction(l.rate_correction + (l.correcting ? trim(now_lag) : 0.0));
      return;
    }
  }
  const std::int64_t size = floor < 0 ? -floor : floor;
  // By capture times the lag is the clock's own, and how it moves is the source's rate: since
  // the window it was last measured from, it moved by the rate less what the correction took
  // off. That is learnt over DRIFT_RATE_SECONDS and kept. A lag that stands (a lane placed a
  // few milliseconds off its capture times, which the correction takes back) teaches nothing:
  // learnt as a rate, it would carry the lane past its capture times.
  if (l.stamped) {
    if (l.rate_from && l.applied_seconds > 0) {
      const double measured =
          static_cast<double>(rate_floor - *l.rate_from) / (l.applied_seconds * MIXING_RATE) +
          l.applied / l.applied_seconds;
      // A step of the capture times under the step rule looks like a rate for one window: what
      // one window tells is taken within the correction's own bound.
      const double told = std::clamp(measured - l.rate_correction, -DRIFT_MAX_TRIM, DRIFT_MAX_TRIM);
      l.rate_correction = std::clamp(
          l.rate_correction + told * std::min(1.0, l.applied_seconds / DRIFT_RATE_SECONDS),
          -audio_processing::Resampler::kMaxCorrection,
          audio_processing::Resampler::kMaxCorrection);
    }
    measure_from_here();
  }
  const std::int64_t start = l.stamped ? DRIFT_START_STAMPED_SAMPLES : DRIFT_START_SAMPLES;
  if (l.correcting ? size <= DRIFT_STOP_SAMPLES : size <= start) {
    l.correcting = false;
    l.resampler.set_correction(l.rate_correction);
    return;
  }
  l.correcting = true;
  if (!l.stamped) {
    // By arrival the lag is as noisy as the delivery: gentler, and within 0.1 %.
    l.resampler.set_correction(
        std::clamp(static_cast<double>(floor) / (DRIFT_ARRIVAL_HORIZON_SECONDS * MIXING_RATE),
                   -DRIFT_ARRIVAL_MAX_CORRECTION, DRIFT_ARRIVAL_MAX_CORRECTION));
    return;
  }
  l.resampler.set_correction(l.rate_correction + trim(floor));
}

void PipelineCore::flush_resampler(Lane& l) {
  scratch_.clear();
  l.resampler.flush(scratch_);
  if (l.pending_at) {
    l.pending.insert(l.pending.end(), scratch_.begin(), scratch_.end());
  } else if (l.placed) {
    append(l, scratch_);
  }
}

// The lane is placed afresh by its next blocks; what it holds stays where it is.
void PipelineCore::forget_placement(Lane& l) {
  place(l);
  l.placed = false;
  l.checking = false;
  l.correcting = false;
  l.lag_floor.reset();
  l.rate_floor.reset();
  l.last_floor.reset();
  l.stepped_floor.reset();
  l.following_step = false;
  l.rate_from.reset();
  l.resampler.set_correction(0.0);
}

void PipelineCore::receive(CaptureSource source, std::span<const float> block, bool first,
                           SteadyTime now, std::optional<SteadyTime> captured_at) {
  const bool mic = source == CaptureSource::mic;
  (mic ? mic_activity_ : system_activity_) += block.size();
  if (first) {
    auto& total = mic ? pipeline_counters().mic_received : pipeline_counters().system_received;
    const std::uint64_t old_total = total.fetch_add(block.size());
    const std::uint64_t new_total = old_total + block.size();
    const std::uint32_t rate = mic ? mic_.rate : system_.rate;
    const char* tag = mic ? "MIC" : "SYSTEM";
    const std::uint64_t step = 5ull * rate;
    bool total_line = false;
    if (old_total == 0) {
      log::info(kPipelineTarget, "[{} TOTAL] First audio chunk received! {} samples", tag,
                block.size());
      total_line = true;
    } else if (step > 0 && new_total > (old_total / step + 1) * step) {
      total_line = true;
    }
    if (total_line) {
      log::info(kPipelineTarget, "[{} TOTAL] {} samples received (~{:.1f}s at {}Hz actual rate)",
                tag, new_total,
                rate ? static_cast<float>(new_total) / static_cast<float>(rate) : 0.0f, rate);
    }
  }
  if (block.empty()) return;
  auto& l = lane(source);
  if (captured_at) {
    const auto took =
        now - *captured_at -
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(static_cast<double>(block.size()) / l.rate));
    l.held_back = std::max(l.held_back, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  }
  l.ever_delivered = true;
  l.last_receive_at = now;
  if (l.pending_at && *l.pending_at != now && settled(l, now)) place(l);
  const auto latency = static_cast<std::int64_t>(l.resampler.output_latency());
  if (l.placed && l.stamped && captured_at) {
    // Where the block was captured against where its samples would go by the count: a lane
    // that lost capture (nothing of it ever comes: its blocks stay that far behind their
    // capture times, by one lag, for GAP_CONFIRM of its audio, so that neither one late time
    // stamp nor a backlog stamped as it came out counts) goes on at the capture time, the gap
    // silent. Audio for an interval already mixed (it came after the lane counted as absent)
    // falls on it and is dropped.
    const std::int64_t lag = position(*captured_at) - (l.end() + latency) - l.baseline;
    if (lag > RESYNC_SAMPLES) {
      if (l.gap_input == 0 ||
          std::max(l.gap_ceiling, lag) - std::min(l.gap_floor, lag) > GAP_SPREAD_SAMPLES) {
        l.gap_input = 0;  // (a lag that moved: counted afresh from this block)
        l.gap_floor = l.gap_ceiling = lag;
      }
      l.gap_floor = std::min(l.gap_floor, lag);
      l.gap_ceiling = std::max(l.gap_ceiling, lag);
      l.gap_input += block.size();
      if (l.gap_input * 1'000 >= static_cast<std::uint64_t>(l.rate) * GAP_CONFIRM.count()) {
        insert_gap(l, l.gap_floor, "its capture lost that audio");
        l.gap_input = 0;
        // The lane stands at its capture times again: the next window's lag is measured from
        // there, so that a step after it is followed, not learnt as the source's rate.
        l.lag_floor.reset();
        l.rate_floor.reset();
        l.last_floor = 0;
        l.stepped_floor.reset();
        l.following_step = false;
        l.rate_from.reset();
        l.window_start = now;
      }
    } else {
      l.gap_input = 0;
      if (l.checking) l.check_input += block.size();
      measure_drift(l, lag, now);
    }
    convert(l, block);
    return;
  }
  // Counted as absent past its end and delivering again: placed afresh (by capture time, or by
  // arrival), so that a late backlog falls on the mixed interval (dropped) and new capture is
  // kept.
  if (l.placed && l.buffer.empty() && l.end() < emitted_) forget_placement(l);
  if (!l.placed) {
    if (!l.pending_at) {
      l.pending_since = now;
      l.pending_input = 0;
      l.pending_stamps = 0;
      l.pending_last_told.reset();
      l.pending_readings = 0;
    }
    if (captured_at) {
      // The capture time of the first pending sample, as this block tells it; the earliest
      // any block tells is kept (a time stamp can come late, never early).
      const auto told =
          *captured_at -
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::duration<double>(static_cast<double>(l.pending_input) / l.rate));
      l.pending_captured_at = l.pending_captured_at ? std::min(*l.pending_captured_at, told) : told;
      const bool carried = l.pending_last_told &&
                           told - *l.pending_last_told <= PLACEMENT_SAME_READING &&
                           *l.pending_last_told - told <= PLACEMENT_SAME_READING;
      l.pending_last_told = told;
      if (!carried) ++l.pending_readings;
      auto& earliest = l.pending_earliest;
      if (l.pending_stamps < earliest.size()) {
        earliest[l.pending_stamps++] = {told, l.pending_readings};
      } else if (told < earliest.back().at) {
        earliest.back() = {told, l.pending_readings};
      }
      std::sort(earliest.begin(), earliest.begin() + static_cast<std::ptrdiff_t>(l.pending_stamps),
                [](const auto& a, const auto& b) { return a.at < b.at; });
    }
    l.pending_input += block.size();
    l.resampler.process(block, l.pending);
    l.pending_at = now;
    return;
  }
  convert(l, block);
  // (The converter's delay as it is after this block: it changes with what the block gave.)
  measure_drift(
      l, position(now) - static_cast<std::int64_t>(l.resampler.output_latency()) - l.end(), now);
}
void PipelineCore::lagged(CaptureSource source, bool first) {
  const bool mic = source == CaptureSource::mic;
  const char* tag = mic ? "MIC" : "SYSTEM";
  if (first) {
    auto& lags = mic ? pipeline_counters().mic_lags : pipeline_counters().system_lags;
    log::error(kPipelineTarget, "❌ [{} LAG #{}] Receiver lagged - buffer overflow!", tag,
               lags.fetch_add(1) + 1);
  } else {
    log::error(kPipelineTarget, "❌ [{} LAG] Receiver lagged during drain!", tag);
  }
}

void PipelineCore::activity_step(CaptureSource source, SteadyTime now) {
  const bool mic = source == CaptureSource::mic;
  auto& count = mic ? mic_activity_ : system_activity_;
  auto& since = mic ? mic_activity_since_ : system_activity_since_;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - since) < ACTIVITY_LOG_INTERVAL) return;
  if (mic) {
    log::info(kPipelineTarget, "Mic activity: received {} total samples in last 2s", count);
  } else {
    log::info(kPipelineTarget, "System audio activity: received {} total samples in last 2s",
              count);
  }
  if (sentinel_armed_ && count != 0) sentinel_.credit(source, count);
  if (const auto held = lane(source).held_back; held >= std::chrono::milliseconds(500)) {
    log::info(kPipelineTarget,
              "The {} audio of the last 2s reached us up to {:.2f}s after its capture",
              mic ? "microphone" : "system", std::chrono::duration<double>(held).count());
  }
  lane(source).held_back = std::chrono::nanoseconds(0);
  count = 0;
  since = now;
}

std::vector<SentinelEvent> PipelineCore::sentinel_step(SteadyTime now, bool reset) {
  if (!sentinel_armed_) return {};
  return sentinel_.check(now, reset);
}

void PipelineCore::count_mixed(std::size_t added) {
  auto& processed = pipeline_counters().processed;
  const std::uint64_t old_total = processed.fetch_add(added);
  const std::uint64_t new_total = old_total + added;
  log::debug(kPipelineTarget,
             "Added {} samples to streaming buffer, total now: {} samples ({:.2f} seconds)", added,
             streaming_buffer_.size(), static_cast<float>(streaming_buffer_.size()) / 16000.0f);
  if (old_total == 0 || new_total > (old_total / PROCESSED_LOG_STEP + 1) * PROCESSED_LOG_STEP) {
    log::info(kPipelineTarget,
              "[PROCESSED TOTAL] {} samples processed (~{:.1f} seconds of audio at 16kHz)",
              new_total, static_cast<float>(new_total) / 16000.0f);
  }
}

MixOutcome PipelineCore::mix(SteadyTime now, bool running) {
  if (!running) {
    // Stopping: the converters give up what they hold, then everything delivered is mixed.
    flush_resampler(mic_);
    flush_resampler(system_);
  }
  const std::int64_t bound = position(now - ALIGNMENT_WAIT_BOUND);
  for (Lane* l : {&mic_, &system_}) {
    if (!running || settled(*l, now)) place(*l);
    // A lane still checked as the wait bound nears its first sample is mixed as placed (so that
    // the bound never mixes the other source past it meanwhile).
    if (l->checking && (!running || bound + static_cast<std::int64_t>(MIXING_RATE) >= l->start))
      l->checking = false;
  }
  if (!running && stop_at_) {
    // What a source placed by capture time holds past the stop's instant was captured after it.
    const std::int64_t stop = position(*stop_at_);
    for (Lane* l : {&mic_, &system_}) {
      if (!l->placed || !l->stamped || l->end() <= stop) continue;
      const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, stop - l->start));
      after_stop_dropped_ += l->buffer.size() - std::min(keep, l->buffer.size());
      l->buffer.truncate(keep);
    }
  }
  // Up to where a source has decided: what it delivered, or, past the bound, its absence.
  // (A lane whose first placement is being checked has decided nothing yet.)
  const auto decided = [&](const Lane& l) {
    return l.placed && !l.checking ? std::max(l.end(), bound) : bound;
  };
  std::int64_t delivered = emitted_;
  for (const Lane* l : {&mic_, &system_}) {
    if (l->placed) delivered = std::max(delivered, l->end());
  }
  std::int64_t until = running ? std::min({decided(mic_), decided(system_), delivered}) : delivered;
  for (const Lane* l : {&mic_, &system_}) {
    if (running && l->hold) until = std::min(until, std::max(emitted_, *l->hold));
  }
  const std::int64_t ready = std::max<std::int64_t>(0, until - emitted_);
  if (pipeline_counters().mix_stages.fetch_add(1) % BUFFER_SIZES_LOG_EVERY == 0) {
    log::info(kPipelineTarget,
              "[BUFFER SIZES] Mic: {} samples, System: {} samples, Processing: {} samples",
              buffered(CaptureSource::mic), buffered(CaptureSource::system), ready);
  }
  if (ready == 0 || (running && ready < static_cast<std::int64_t>(MIN_MIX_SAMPLES))) {
    if (!running) drop_after_stop();
    return {};
  }
  auto out = emit_until(until, now);
  if (!running) drop_after_stop();
  return out;
}

void PipelineCore::begin_stop(SteadyTime at) { stop_at_ = at; }

bool PipelineCore::settled(const Lane& l, SteadyTime now) const {
  return !l.pending_captured_at || now - l.pending_since >= PLACEMENT_SETTLE;
}

bool PipelineCore::stop_reached(SteadyTime now) {
  if (!stop_at_) return true;
  place(mic_);
  place(system_);
  const std::int64_t target = position(*stop_at_);
  for (const Lane* l : {&mic_, &system_}) {
    // Without capture times a source's samples cannot be told from later ones: it has what
    // it delivered.
    if (!l->ever_delivered || !l->placed || !l->stamped) continue;
    if (l->last_receive_at && now - *l->last_receive_at >= ALIGNMENT_WAIT_BOUND) continue;
    if (l->end() + static_cast<std::int64_t>(l->resampler.output_latency()) < target) return false;
  }
  return true;
}

bool PipelineCore::delivering_by_capture_time(CaptureSource source, SteadyTime now,
                                              std::chrono::nanoseconds bound) const {
  const Lane& l = lane(source);
  return l.ever_delivered && l.placed && l.stamped && l.last_receive_at &&
         now - *l.last_receive_at < bound;
}

bool PipelineCore::captured_to(CaptureSource source, SteadyTime at, SteadyTime now) const {
  const Lane& l = lane(source);
  if (!delivering_by_capture_time(source, now)) return true;
  return l.end() + static_cast<std::int64_t>(l.resampler.output_latency()) >= position(at);
}

// After the stop's last mix: what the lanes still hold was captured after the stop's instant.
void PipelineCore::drop_after_stop() {
  if (!stop_at_) return;
  // (Lanes placed by arrival have been mixed out to their end.)
  for (Lane* l : {&mic_, &system_}) {
    after_stop_dropped_ += l->buffer.size() + l->pending.size();
    l->buffer.clear();
    l->pending.clear();
    l->pending_at.reset();
  }
}

MixOutcome PipelineCore::emit_until(std::int64_t until, SteadyTime now) {
  MixOutcome out;
  if (until <= emitted_) return out;
  const std::size_t n = static_cast<std::size_t>(until - emitted_);
  // A source that never delivered in this recording leaves the other at full scale.
  float mic_gain = MIC_MIX_GAIN, system_gain = SYSTEM_MIX_GAIN;
  if (!system_.ever_delivered) {
    mic_gain = 1.0f;
    system_gain = 0.0f;
  } else if (!mic_.ever_delivered) {
    mic_gain = 0.0f;
    system_gain = 1.0f;
  }
  // The block is mixed in place at the end of the streaming buffer.
  const std::size_t at = streaming_buffer_.size();
  streaming_buffer_.resize(at + n, 0.0f);
  const std::span<float> block(streaming_buffer_.data() + at, n);
  for (auto [l, gain] : {std::pair{&mic_, mic_gain}, std::pair{&system_, system_gain}}) {
    const std::int64_t from = std::max(emitted_, l->start);
    const std::int64_t to = l->buffer.empty() ? from : std::min(until, l->end());
    // What of the block the source gave no audio for: silence at its weight.
    if (l->ever_delivered && l->mixed) {
      if (from >= to) {
        l->absent_run += static_cast<std::int64_t>(n);
      } else {
        l->absent_run += from - emitted_;
        end_absence(*l);
        l->absent_run = until - to;
      }
    }
    if (l->buffer.empty()) continue;
    if (from < to) {
      l->mixed = true;
      float* dst = block.data() + (from - emitted_);
      const float* src = l->buffer.data() + (from - l->start);
      const std::size_t count = static_cast<std::size_t>(to - from);
      for (std::size_t k = 0; k < count; ++k) dst[k] += gain * src[k];
    }
    // Consumed up to `until`.
    const std::int64_t drop =
        std::clamp<std::int64_t>(until - l->start, 0, static_cast<std::int64_t>(l->buffer.size()));
    l->buffer.consume(static_cast<std::size_t>(drop));
    l->start += drop;
  }
  for (Lane* l : {&mic_, &system_}) {
    if (l->buffer.empty() && l->start < until && !l->placed) l->start = until;
  }
  emitted_ = until;
  emitted_since_restart_ = true;
  log::debug(kPipelineTarget, "Processing {} mixed samples", block.size());

  if (now - last_level_at_ >= LEVEL_EVENT_INTERVAL) {
    float sum = 0.0f;
    for (float v : block) sum += v * v;
    const float rms = std::sqrt(sum / static_cast<float>(block.size()));
    out.level = std::min(rms, 1.0f);
    last_level_at_ = now;
  }
  out.silence = silence_.feed(block, MIXING_RATE);
  count_mixed(block.size());
  out.appended = block.size();
  out.end = MixOutcome::End::appended;
  return out;
}

std::optional<AudioChunk> PipelineCore::cut(bool running, std::uint64_t wall_ms) {
  const std::size_t len = streaming_buffer_.size();
  auto& c = pipeline_counters();
  const bool pending = c.status_pending.exchange(false);
  if (pending || wall_ms > c.last_status_ms.load() + BUFFER_STATUS_LOG_INTERVAL_MS) {
    log::info(
        kPipelineTarget,
        "[BUFFER STATUS] Streaming buffer: {} samples ({:.1f}s), chunk size needed: {} ({:.1f}s)",
        len, static_cast<float>(len) / 16000.0f, CHUNK_SAMPLES, 30.0f);
    c.last_status_ms = wall_ms;
  }
  if (!running) {
    log::info(kPipelineTarget,
              "Recording is stopping - streaming buffer has {} samples ({:.2f} seconds)", len,
              static_cast<float>(len) / 16000.0f);
    if (len == 0) {
      log::error(kPipelineTarget,
                 "WARNING: Streaming buffer is empty when stopping - no final chunk will be sent!");
    }
  }
  if (!(running ? len >= CHUNK_SAMPLES : len > 0)) return std::nullopt;
  const std::size_t take = std::min<std::size_t>(len, CHUNK_SAMPLES);
  AudioChunk chunk;
  chunk.samples.assign(streaming_buffer_.begin(),
                       streaming_buffer_.begin() + static_cast<std::ptrdiff_t>(take));
  streaming_buffer_.erase(streaming_buffer_.begin(),
                          streaming_buffer_.begin() + static_cast<std::ptrdiff_t>(take));
  chunk.is_final = !running;
  const std::uint64_t sent_before = c.sent.fetch_add(take);
  const std::uint64_t sent_after = sent_before + take;
  log::info(kPipelineTarget,
            "[CHUNK SEND] Queuing chunk #{}: {} samples ({:.2f}s) | Total sent: {} samples "
            "({:.1f}s) | Buffer remaining: {} samples {}",
            sent_before / CHUNK_SAMPLES + 1, take, static_cast<float>(take) / 16000.0f, sent_after,
            static_cast<float>(sent_after) / 16000.0f, streaming_buffer_.size(),
            chunk.is_final ? "[FINAL CHUNK]" : "");
  return chunk;
}

std::optional<AudioChunk> PipelineCore::take_final_chunk() {
  if (streaming_buffer_.empty()) return std::nullopt;
  AudioChunk chunk;
  chunk.samples = std::move(streaming_buffer_);
  streaming_buffer_.clear();
  chunk.is_final = true;
  return chunk;
}

MixOutcome PipelineCore::pause_sources(SteadyTime now) {
  flush_resampler(mic_);
  flush_resampler(system_);
  place(mic_);
  place(system_);
  std::int64_t delivered = emitted_;
  for (const Lane* l : {&mic_, &system_}) {
    if (l->placed) delivered = std::max(delivered, l->end());
  }
  auto out = emit_until(delivered, now);
  for (Lane* l : {&mic_, &system_}) {
    forget_placement(*l);
    l->buffer.clear();
    l->start = emitted_;
  }
  return out;
}

void PipelineCore::resume_sources(SteadyTime now) {
  origin_time_ = now;
  origin_position_ = emitted_;
  emitted_since_restart_ = false;
  timeline_started_ = false;
  for (Lane* l : {&mic_, &system_}) {
    end_absence(*l);
    l->mixed = false;
    l->resampler.reset();
    l->start = emitted_;
  }
}

void PipelineCore::reset_source(CaptureSource source) {
  auto& l = lane(source);
  flush_resampler(l);
  forget_placement(l);
}

void PipelineCore::apply_switch(std::optional<std::uint32_t> new_mic_rate,
                                std::optional<std::uint32_t> new_system_rate, SteadyTime now) {
  for (auto [l, rate] : {std::pair{&mic_, new_mic_rate}, std::pair{&system_, new_system_rate}}) {
    if (!rate) continue;
    l->hold.reset();
    // The new stream meets the old one where their capture times do: it is placed as far from
    // its capture times as the old one's samples stood from theirs (by the last drift window,
    // which one odd time stamp does not move), and goes on from there as the old one would
    // have (its lags measured from the same baseline). A lane placed by its first second of
    // stamps can stand tens of milliseconds from its later ones (a combined sink's monitor),
    // and the new stream placed by its own would leave that much silence, or overlap, at the
    // seam.
    std::int64_t seam = 0;
    const std::int64_t seam_baseline = l->baseline;
    if (l->placed && l->stamped && l->last_floor) {
      const std::int64_t offset = *l->last_floor + l->baseline;
      if (std::abs(offset) <= RESYNC_SAMPLES) seam = offset;
    }
    flush_resampler(*l);
    forget_placement(*l);
    l->seam = seam;
    l->seam_baseline = seam > 0 ? std::min(seam_baseline, seam) : 0;
    l->rate = *rate;
    l->rate_correction = 0.0;
    l->resampler = audio_processing::Resampler(*rate, MIXING_RATE);
  }
  if (new_mic_rate) {
    mic_activity_ = 0;
    mic_activity_since_ = now;
  }
  log::info(kPipelineTarget,
            "Updated common mixing rate for new devices: {} Hz (mic: {} Hz, system: {} Hz)",
            MIXING_RATE, mic_.rate, system_.rate);
  log::info(kPipelineTarget,
            "Device switch processing completed - buffers cleared for new sample rates");
}

void PipelineCore::hold_source(CaptureSource source, SteadyTime opened_at) {
  lane(source).hold = position(opened_at);
}

void PipelineCore::end_source_at(CaptureSource source, SteadyTime at) {
  Lane& l = lane(source);
  if (!l.stamped) return;  // placed by arrival: its positions are not capture times
  // What the old stream captured up to `at` stands that far from it (the seam).
  const std::int64_t keep = std::max<std::int64_t>(0, position(at) - l.seam - l.start);
  if (keep < static_cast<std::int64_t>(l.buffer.size())) {
    l.buffer.truncate(static_cast<std::size_t>(keep));
  }
}

void PipelineCore::end_absence(Lane& l) {
  const std::int64_t run = std::exchange(l.absent_run, 0);
  // Under a mixing step it is where a stop or a pause fell between two samples of the sources.
  if (run < static_cast<std::int64_t>(MIN_MIX_SAMPLES)) return;
  l.absent += static_cast<std::uint64_t>(run);
  log::warn(kPipelineTarget, "[GAP] {:.1f} ms of silence inserted into the {} audio: {}",
            static_cast<double>(run) * 1e3 / MIXING_RATE, &l == &mic_ ? "microphone" : "system",
            "it delivered nothing for that time");
}

void PipelineCore::log_late_drops() {
  end_absence(mic_);
  end_absence(system_);
  if (after_stop_dropped_ > 0) {
    log::info(kPipelineTarget,
              "[BUFFER SYNC] Left out {} samples captured after the stop ({:.2f} seconds)",
              after_stop_dropped_, static_cast<double>(after_stop_dropped_) / MIXING_RATE);
  }
  if (mic_.late_dropped == 0 && system_.late_dropped == 0) return;
  log::warn(kPipelineTarget,
            "[BUFFER SYNC] Dropped {} mic + {} system samples that arrived after their interval "
            "was mixed",
            mic_.late_dropped, system_.late_dropped);
}

void PipelineCore::health_check(SteadyTime now, std::size_t mic_depth, std::size_t system_depth,
                                std::optional<SteadyTime> last_audio_at) {
  const auto verdict = classify_queues(mic_depth, system_depth, large_queue_streak_);
  switch (verdict.band) {
    case QueueBand::warn:
      log::warn(
          kPipelineTarget,
          "⚠️ [BUFFER WARNING] Large receiver queue detected - Mic: {}, System: {} messages",
          mic_depth, system_depth);
      log::warn(kPipelineTarget, "   Risk of audio drops if processing can't catch up!");
      if (verdict.critical) {
        log::error(kPipelineTarget,
                   "❌ [CRITICAL] Receiver queues consistently large - expect audio drops!");
      }
      break;
    case QueueBand::info:
      log::info(kPipelineTarget,
                "[BUFFER INFO] Receiver queue lengths - Mic: {}, System: {} messages", mic_depth,
                system_depth);
      break;
    case QueueBand::returned_to_normal:
      log::info(kPipelineTarget, "✅ [BUFFER HEALTH] Receiver queues returned to normal");
      break;
    case QueueBand::normal:
      break;
  }
  if (last_audio_at && now - *last_audio_at > NO_AUDIO_ALERT_AGE) {
    log::error(kPipelineTarget,
               "❌ [HEALTH CHECK] No audio received for over 1 minute - possible audio "
               "capture failure!");
    log::error(
        kPipelineTarget,
        "🔧 [HEALTH CHECK] Consider restarting the recording or checking audio device permissions.");
  }
  last_health_check_at_ = now;
}

}  // namespace app_lib::recording_service
