#include "services/recording_service/pipeline_core.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "utils/resample.h"

namespace app_lib::recording_service {

namespace log = base::log;

std::uint32_t common_mixing_rate(std::uint32_t mic_rate, std::uint32_t system_rate) {
  return std::max({mic_rate, system_rate, COMMON_MIX_MIN_RATE});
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
    : mic_rate_(config.mic_rate),
      system_rate_(config.system_rate),
      mixing_rate_(common_mixing_rate(config.mic_rate, config.system_rate)),
      mic_activity_since_(config.start),
      system_activity_since_(config.start),
      last_level_at_(config.start),
      last_health_check_at_(config.start),
      sentinel_(config.start, config.system_enabled),
      sentinel_armed_(config.sentinel_armed) {
  streaming_buffer_.reserve(STREAMING_BUFFER_CAPACITY);
}

void PipelineCore::append_converted(CaptureSource source, std::span<const float> block) {
  auto& buf = buffer(source);
  const auto rate = source == CaptureSource::mic ? mic_rate_ : system_rate_;
  if (rate == mixing_rate_) {
    buf.insert(buf.end(), block.begin(), block.end());
  } else {
    auto converted = utils::resample_nearest(block, rate, mixing_rate_);
    buf.insert(buf.end(), converted.begin(), converted.end());
  }
}

void PipelineCore::receive(CaptureSource source, std::span<const float> block, bool first) {
  const bool mic = source == CaptureSource::mic;
  (mic ? mic_activity_ : system_activity_) += block.size();
  if (first) {
    auto& total = mic ? pipeline_counters().mic_received : pipeline_counters().system_received;
    const std::uint64_t old_total = total.fetch_add(block.size());
    const std::uint64_t new_total = old_total + block.size();
    const std::uint32_t rate = mic ? mic_rate_ : system_rate_;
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
  append_converted(source, block);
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
  count = 0;
  since = now;
}

std::vector<SentinelEvent> PipelineCore::sentinel_step(SteadyTime now, bool reset) {
  if (!sentinel_armed_) return {};
  return sentinel_.check(now, reset);
}

void PipelineCore::append_mixed(std::span<const float> block) {
  std::vector<float> converted;
  std::span<const float> at_16k = block;
  if (mixing_rate_ != TARGET_SAMPLE_RATE) {
    log::debug(kPipelineTarget, "Resampling mixed audio from {} to {}", mixing_rate_,
               TARGET_SAMPLE_RATE);
    converted = utils::resample_nearest(block, mixing_rate_, TARGET_SAMPLE_RATE);
    at_16k = converted;
  }
  streaming_buffer_.insert(streaming_buffer_.end(), at_16k.begin(), at_16k.end());
  auto& processed = pipeline_counters().processed;
  const std::uint64_t old_total = processed.fetch_add(at_16k.size());
  const std::uint64_t new_total = old_total + at_16k.size();
  log::debug(kPipelineTarget, "Added {} samples to streaming buffer, total now: {} samples ({:.2f} seconds)",
             at_16k.size(), streaming_buffer_.size(),
             static_cast<float>(streaming_buffer_.size()) / 16000.0f);
  if (old_total == 0 || new_total > (old_total / PROCESSED_LOG_STEP + 1) * PROCESSED_LOG_STEP) {
    log::info(kPipelineTarget, "[PROCESSED TOTAL] {} samples processed (~{:.1f} seconds of audio at 16kHz)",
              new_total, static_cast<float>(new_total) / 16000.0f);
  }
}

MixOutcome PipelineCore::mix(SteadyTime now, bool running) {
  MixOutcome out;
  const std::size_t m = mic_buffer_.size();
  const std::size_t s = system_buffer_.size();
  const std::size_t p = (m > 0 && s > 0) ? std::min(m, s) : (m > 0 ? m : s);
  if (pipeline_counters().mix_stages.fetch_add(1) % BUFFER_SIZES_LOG_EVERY == 0) {
    log::info(kPipelineTarget, "[BUFFER SIZES] Mic: {} samples, System: {} samples, Processing: {} samples",
              m, s, p);
  }
  if (!(p >= MIN_MIX_SAMPLES || (p > 0 && !running))) return out;  // no block

  const std::size_t tolerance = mixing_rate_ / 10;
  if (s > 0 && m > s + tolerance) {
    log::warn(kPipelineTarget, "[BUFFER SYNC] Mic buffer ahead by {} samples, trimming to stay in sync",
              m - s);
    mic_buffer_.erase(mic_buffer_.begin(), mic_buffer_.begin() + static_cast<std::ptrdiff_t>(m - s));
  } else if (m > 0 && s > m + tolerance) {
    log::warn(kPipelineTarget, "[BUFFER SYNC] System buffer ahead by {} samples, trimming to stay in sync",
              s - m);
    system_buffer_.erase(system_buffer_.begin(),
                         system_buffer_.begin() + static_cast<std::ptrdiff_t>(s - m));
  }

  std::vector<float> block;
  const std::size_t m2 = mic_buffer_.size();
  const std::size_t s2 = system_buffer_.size();
  if (m2 > 0 && s2 == 0) {
    if (m2 <= tolerance) {
      out.end = MixOutcome::End::loop_top;
      return out;
    }
    block.swap(mic_buffer_);
  } else if (s2 > 0 && m2 == 0) {
    if (s2 <= tolerance) {
      out.end = MixOutcome::End::loop_top;
      return out;
    }
    block.swap(system_buffer_);
  } else {
    const std::size_t n = std::min(m2, s2);
    if (n == 0) {
      out.end = MixOutcome::End::loop_top;
      return out;
    }
    block.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      block[i] = MIC_MIX_GAIN * mic_buffer_[i] + SYSTEM_MIX_GAIN * system_buffer_[i];
    }
    mic_buffer_.erase(mic_buffer_.begin(), mic_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    system_buffer_.erase(system_buffer_.begin(),
                         system_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  log::debug(kPipelineTarget, "Processing {} mixed samples", block.size());

  if (now - last_level_at_ >= LEVEL_EVENT_INTERVAL) {
    float sum = 0.0f;
    for (float v : block) sum += v * v;
    const float rms = std::sqrt(sum / static_cast<float>(block.size()));
    out.level = std::min(rms, 1.0f);
    last_level_at_ = now;
  }
  out.silence = silence_.feed(block, mixing_rate_);
  const std::size_t before = streaming_buffer_.size();
  append_mixed(block);
  out.appended = streaming_buffer_.size() - before;
  out.end = MixOutcome::End::appended;
  return out;
}

std::optional<AudioChunk> PipelineCore::cut(bool running, std::uint64_t wall_ms) {
  const std::size_t len = streaming_buffer_.size();
  auto& c = pipeline_counters();
  const bool pending = c.status_pending.exchange(false);
  if (pending || wall_ms > c.last_status_ms.load() + BUFFER_STATUS_LOG_INTERVAL_MS) {
    log::info(kPipelineTarget, "[BUFFER STATUS] Streaming buffer: {} samples ({:.1f}s), chunk size needed: {} ({:.1f}s)",
              len, static_cast<float>(len) / 16000.0f, CHUNK_SAMPLES, 30.0f);
    c.last_status_ms = wall_ms;
  }
  if (!running) {
    log::info(kPipelineTarget, "Recording is stopping - streaming buffer has {} samples ({:.2f} seconds)",
              len, static_cast<float>(len) / 16000.0f);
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
  log::info(kPipelineTarget, "[CHUNK SEND] Queuing chunk #{}: {} samples ({:.2f}s) | Total sent: {} samples ({:.1f}s) | Buffer remaining: {} samples {}",
            sent_before / CHUNK_SAMPLES + 1, take, static_cast<float>(take) / 16000.0f,
            sent_after, static_cast<float>(sent_after) / 16000.0f, streaming_buffer_.size(),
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

void PipelineCore::clear_source_buffers() {
  mic_buffer_.clear();
  system_buffer_.clear();
}

void PipelineCore::apply_switch(std::optional<std::uint32_t> new_mic_rate,
                                std::optional<std::uint32_t> new_system_rate, SteadyTime now) {
  const std::uint32_t old_mixing = mixing_rate_;
  const std::size_t n = std::min(mic_buffer_.size(), system_buffer_.size());
  if (n > 0) {
    log::info(kPipelineTarget, "Processing {} remaining samples from old devices (using old mixing rate: {} Hz)",
              n, old_mixing);
    std::vector<float> block(n);
    for (std::size_t i = 0; i < n; ++i) {
      block[i] = MIC_MIX_GAIN * mic_buffer_[i] + SYSTEM_MIX_GAIN * system_buffer_[i];
    }
    log::info(kPipelineTarget, "Resampling old device audio from {} Hz to {} Hz", old_mixing,
              TARGET_SAMPLE_RATE);
    auto at_16k = utils::resample_nearest(block, old_mixing, TARGET_SAMPLE_RATE);
    streaming_buffer_.insert(streaming_buffer_.end(), at_16k.begin(), at_16k.end());
    log::info(kPipelineTarget, "Added {} samples to streaming buffer from old devices", at_16k.size());
    mic_buffer_.erase(mic_buffer_.begin(), mic_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
    system_buffer_.erase(system_buffer_.begin(),
                         system_buffer_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (new_mic_rate) {
    mic_rate_ = *new_mic_rate;
    mic_activity_ = 0;
    mic_activity_since_ = now;
  }
  if (new_system_rate) system_rate_ = *new_system_rate;
  mixing_rate_ = common_mixing_rate(mic_rate_, system_rate_);
  log::info(kPipelineTarget, "Updated common mixing rate for new devices: {} Hz (mic: {} Hz, system: {} Hz)",
            mixing_rate_, mic_rate_, system_rate_);
  // Only a replaced stream's leftovers are dropped (they were taken at its old rate); the
  // other source keeps flowing into the next mix. A new mixing rate invalidates both.
  const bool rate_changed = mixing_rate_ != old_mixing;
  const std::size_t drop_mic = (rate_changed || new_mic_rate) ? mic_buffer_.size() : 0;
  const std::size_t drop_system = (rate_changed || new_system_rate) ? system_buffer_.size() : 0;
  if (drop_mic) mic_buffer_.clear();
  if (drop_system) system_buffer_.clear();
  if (drop_mic || drop_system) {
    log::warn(kPipelineTarget, "Discarded {} mic + {} system samples from old devices to prevent sample rate contamination",
              drop_mic, drop_system);
  }
  log::info(kPipelineTarget,
            "Device switch processing completed - buffers cleared for new sample rates");
}

void PipelineCore::health_check(SteadyTime now, std::size_t mic_depth, std::size_t system_depth,
                                std::optional<SteadyTime> last_audio_at) {
  const auto verdict = classify_queues(mic_depth, system_depth, large_queue_streak_);
  switch (verdict.band) {
    case QueueBand::warn:
      log::warn(kPipelineTarget, "⚠️ [BUFFER WARNING] Large receiver queue detected - Mic: {}, System: {} messages",
                mic_depth, system_depth);
      log::warn(kPipelineTarget, "   Risk of audio drops if processing can't catch up!");
      if (verdict.critical) {
        log::error(kPipelineTarget,
                   "❌ [CRITICAL] Receiver queues consistently large - expect audio drops!");
      }
      break;
    case QueueBand::info:
      log::info(kPipelineTarget, "[BUFFER INFO] Receiver queue lengths - Mic: {}, System: {} messages",
                mic_depth, system_depth);
      break;
    case QueueBand::returned_to_normal:
      log::info(kPipelineTarget, "✅ [BUFFER HEALTH] Receiver queues returned to normal");
      break;
    case QueueBand::normal:
      break;
  }
  if (last_audio_at && now - *last_audio_at > NO_AUDIO_ALERT_AGE) {
    log::error(kPipelineTarget, "❌ [HEALTH CHECK] No audio received for over 1 minute - possible Windows audio capture failure!");
    log::error(kPipelineTarget, "🔧 [HEALTH CHECK] Consider restarting the recording or checking audio device permissions.");
  }
  last_health_check_at_ = now;
}

}  // namespace app_lib::recording_service
