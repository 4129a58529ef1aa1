// The pipeline's pure core in virtual time: chunk cutting, mixing, level, silence, sentinel,
// switch leftovers and the health-check bands.
#include "services/recording_service/pipeline_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace {

using namespace app_lib::recording_service;
using app_lib::AudioChunk;
using namespace std::chrono_literals;

const SteadyTime t0{};

std::vector<float> constant(std::size_t n, float v) { return std::vector<float>(n, v); }

PipelineCore make_core(std::uint32_t mic = 48'000, std::uint32_t sys = 48'000,
                       bool system_enabled = true) {
  return PipelineCore(PipelineCore::Config{mic, sys, t0, system_enabled, true});
}

// Feeds both sources `blocks` blocks of `n` samples each, running every step of an iteration;
// returns the chunks cut and the events seen.
struct Meeting {
  std::vector<AudioChunk> chunks;
  std::vector<SentinelEvent> sentinel;
  int levels = 0, warnings = 0, recoveries = 0;
};
void step(PipelineCore& core, SteadyTime now, const std::vector<float>* mic,
          const std::vector<float>* sys, Meeting& run, bool running = true) {
  if (mic) core.receive(CaptureSource::mic, *mic, true, now);
  core.activity_step(CaptureSource::mic, now);
  if (sys) core.receive(CaptureSource::system, *sys, true, now);
  core.activity_step(CaptureSource::system, now);
  for (auto& e : core.sentinel_step(now, false)) run.sentinel.push_back(e);
  auto m = core.mix(now, running);
  if (m.level) ++run.levels;
  if (m.silence == SilenceDetector::Change::warned) ++run.warnings;
  if (m.silence == SilenceDetector::Change::recovered) ++run.recoveries;
  if (m.end == MixOutcome::End::loop_top) return;
  if (auto c = core.cut(running, 0)) run.chunks.push_back(std::move(*c));
}

TEST(PipelineCore, TenMinuteQuietMeetingCutsTwentyChunksAndNeverTripsTheSentinel) {
  // A PulseAudio monitor of a quiet output delivers zeros: alive for the sentinel, quiet for
  // the silence warning (one warning, no recovery).
  auto core = make_core();
  Meeting run;
  const auto zeros = constant(480, 0.0f);
  // 100 ms more than ten minutes: what the converter holds back is a few samples.
  for (int i = 1; i <= 60'010; ++i) step(core, t0 + i * 10ms, &zeros, &zeros, run);
  ASSERT_EQ(run.chunks.size(), 20u);
  for (const auto& c : run.chunks) {
    EXPECT_EQ(c.samples.size(), CHUNK_SAMPLES);
    EXPECT_FALSE(c.is_final);
  }
  EXPECT_TRUE(run.sentinel.empty());
  EXPECT_FALSE(core.sentinel().finished());
  EXPECT_EQ(run.warnings, 1);
  EXPECT_EQ(run.recoveries, 0);
  // A level with a mixed block, at most every 33 ms: the converter gives its output about every
  // third 10 ms block, so a level comes with every second output, about every 60 ms.
  EXPECT_LE(run.levels, 600 * 1'000 / 33);
  EXPECT_GE(run.levels, 600 * 1'000 / 70);
}

TEST(PipelineCore, StopMixesOutEverythingAndCutsFinalChunks) {
  struct Case {
    std::size_t blocks;
    std::vector<std::size_t> finals;
  };
  // Each 10 ms block pair mixes to 160 samples at 16 kHz.
  for (const auto& c : {Case{0, {}}, Case{100, {16'000}}, Case{3'125, {480'000, 20'000}}}) {
    auto core = make_core();
    Meeting run;
    const auto block = constant(480, 0.5f);
    SteadyTime now = t0;
    for (std::size_t i = 0; i < c.blocks; ++i) {
      now += 10ms;
      core.receive(CaptureSource::mic, block, true, now);
      core.receive(CaptureSource::system, block, true, now);
    }
    core.mix(now, false);
    std::vector<AudioChunk> out;
    if (auto cut = core.cut(false, 0)) out.push_back(std::move(*cut));
    if (auto rest = core.take_final_chunk()) out.push_back(std::move(*rest));
    ASSERT_EQ(out.size(), c.finals.size()) << c.blocks;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(out[i].samples.size()), static_cast<double>(c.finals[i]),
                  2.0);
      EXPECT_TRUE(out[i].is_final);
    }
  }
}

TEST(PipelineCore, MixingTable) {
  {  // both sources: 0.7 / 0.3 (a constant passes the converter unchanged once it settled)
    auto core = make_core();
    core.receive(CaptureSource::mic, constant(48'000, 1.0f), true, t0 + 1s);
    core.receive(CaptureSource::system, constant(48'000, 1.0f), true, t0 + 1s);
    auto m = core.mix(t0 + 1s, true);
    ASSERT_EQ(m.end, MixOutcome::End::appended);
    // Less what the converter holds: up to 40 ms.
    EXPECT_GE(m.appended, 16'000u - 650u);
    EXPECT_LE(m.appended, 16'000u);
    EXPECT_NEAR(core.streaming_buffer()[8'000], 0.7f * 1.0f + 0.3f * 1.0f, 1e-3f);
    ASSERT_TRUE(m.level);
    EXPECT_NEAR(*m.level, 1.0f, 0.01f);
  }
  {  // a source that has not delivered yet is waited for up to the bound, then it is absent;
     // never delivering in the recording, it leaves the other at full scale
    auto core = make_core();
    for (int i = 1; i <= ALIGNMENT_WAIT_BOUND / 10ms; ++i) {
      core.receive(CaptureSource::mic, constant(480, 0.5f), true, t0 + i * 10ms);
      core.mix(t0 + i * 10ms, true);
    }
    EXPECT_TRUE(core.streaming_buffer().empty());
    core.mix(t0 + ALIGNMENT_WAIT_BOUND + 500ms, true);
    ASSERT_NEAR(static_cast<double>(core.streaming_buffer().size()), 8'000.0, 40.0);
    EXPECT_NEAR(core.streaming_buffer()[4'000], 0.5f, 1e-3f);
  }
  {  // under 10 ms while running: no block; stopping mixes even that
    auto core = make_core();
    core.receive(CaptureSource::mic, constant(300, 0.5f), true, t0 + 10ms);
    core.receive(CaptureSource::system, constant(300, 0.5f), true, t0 + 10ms);
    EXPECT_EQ(core.mix(t0 + 10ms, true).end, MixOutcome::End::no_block);
    EXPECT_EQ(core.mix(t0 + 10ms, false).end, MixOutcome::End::appended);
  }
  {  // devices are reported at their rates; the mix is at 16 kHz
    EXPECT_EQ(common_mixing_rate(16'000, 22'050), 44'100u);
    EXPECT_EQ(make_core(44'100, 96'000).mixing_rate(), 16'000u);
  }
}

TEST(PipelineCore, SamplesForAnIntervalAlreadyMixedAreDroppedAndCounted) {
  // The system audio stalls for 11 s (past the 10 s bound) and then delivers its backlog: the
  // part of it that falls on the interval mixed without it is dropped, the rest is kept in
  // place; nothing comes out twice.
  auto core = make_core();
  SteadyTime now = t0;
  for (int i = 1; i <= 1'500; ++i) {
    now = t0 + i * 10ms;
    core.receive(CaptureSource::mic, constant(480, 0.5f), true, now);
    if (i <= 200 || i > 1'300) {
      core.receive(CaptureSource::system, constant(480, 0.5f), true, now);
    } else if (i == 1'300) {
      core.receive(CaptureSource::system, constant(480 * 1'100, 0.5f), true, now);
    }
    core.mix(now, true);
  }
  core.mix(now, false);
  const double out = static_cast<double>(core.streaming_buffer().size());
  EXPECT_NEAR(out, 240'000.0, 160.0);  // 15 s in, 15 s out
  // Mixed without it: from 2 s to 10 ms past 10 s before 13 s.
  EXPECT_NEAR(static_cast<double>(core.late_dropped(CaptureSource::system)), 16'000.0, 400.0);
  EXPECT_NEAR(static_cast<double>(core.absent_samples(CaptureSource::system)), 16'000.0, 400.0);
  EXPECT_EQ(core.late_dropped(CaptureSource::mic), 0u);
  EXPECT_EQ(core.absent_samples(CaptureSource::mic), 0u);
}

TEST(PipelineCore, ASwitchKeepsBothSourcesAudio) {
  // 1 s of both at 48 kHz, then the system moves to a 44.1 kHz device: what the old device
  // delivered stays, the microphone is untouched, nothing is discarded.
  auto core = make_core();
  SteadyTime now = t0;
  for (int i = 1; i <= 100; ++i) {
    now = t0 + i * 10ms;
    core.receive(CaptureSource::mic, constant(480, 0.5f), true, now);
    core.receive(CaptureSource::system, constant(480, 0.5f), true, now);
  }
  core.apply_switch(std::nullopt, 44'100, now);
  EXPECT_EQ(core.system_rate(), 44'100u);
  EXPECT_EQ(core.mixing_rate(), 16'000u);
  for (int i = 101; i <= 200; ++i) {
    now = t0 + i * 10ms;
    core.receive(CaptureSource::mic, constant(480, 0.5f), true, now);
    core.receive(CaptureSource::system, constant(441, 0.5f), true, now);
    core.mix(now, true);
  }
  core.mix(now, false);
  EXPECT_NEAR(static_cast<double>(core.streaming_buffer().size()), 32'000.0, 40.0);
  EXPECT_NEAR(core.streaming_buffer()[24'000], 0.5f, 1e-3f);
  EXPECT_EQ(core.late_dropped(CaptureSource::system), 0u);
}

TEST(PipelineCore, SilenceWarningAndRecovery) {
  SilenceDetector d;
  const auto quiet = constant(4'800, 0.001f);  // 100 ms; exactly the threshold is quiet
  for (int i = 0; i < 299; ++i) ASSERT_EQ(d.feed(quiet, 48'000), SilenceDetector::Change::none);
  // 29.9 s, then one sample of 0.002: no warning, the count restarts
  auto loud = quiet;
  loud[10] = 0.002f;
  EXPECT_EQ(d.feed(loud, 48'000), SilenceDetector::Change::none);
  for (int i = 0; i < 299; ++i) ASSERT_EQ(d.feed(quiet, 48'000), SilenceDetector::Change::none);
  EXPECT_EQ(d.feed(quiet, 48'000), SilenceDetector::Change::warned);  // exactly 30 s
  for (int i = 0; i < 6'000; ++i) ASSERT_EQ(d.feed(quiet, 48'000), SilenceDetector::Change::none);
  auto negative = quiet;
  negative[0] = -0.0011f;
  EXPECT_EQ(d.feed(negative, 48'000), SilenceDetector::Change::recovered);
  auto nan = quiet;
  nan[0] = std::nanf("");
  for (int i = 0; i < 299; ++i) ASSERT_EQ(d.feed(nan, 48'000), SilenceDetector::Change::none);
  EXPECT_EQ(d.feed(quiet, 48'000), SilenceDetector::Change::warned);
}

TEST(PipelineCore, SilenceAddsUpAcrossAPause) {
  // A pause feeds nothing: 20 s before and 10 s after add up to the warning.
  auto core = make_core();
  Meeting run;
  const auto quiet = constant(480, 0.0f);
  SteadyTime now = t0;
  for (int i = 0; i < 2'000; ++i) step(core, now += 10ms, &quiet, &quiet, run);
  core.pause_sources(now);
  now += 120s;
  core.resume_sources(now);
  for (int i = 0; i < 990; ++i) step(core, now += 10ms, &quiet, &quiet, run);
  EXPECT_EQ(run.warnings, 0);
  for (int i = 0; i < 20; ++i) step(core, now += 10ms, &quiet, &quiet, run);
  EXPECT_EQ(run.warnings, 1);
}

TEST(CaptureSentinel, ScheduleOfASilentMicrophone) {
  CaptureSentinel s(t0, true);
  std::vector<std::pair<int, SentinelEvent::Kind>> seen;
  for (int sec = 0; sec <= 1'000; ++sec) {
    s.credit(CaptureSource::system, 100);
    for (auto& e : s.check(t0 + std::chrono::seconds(sec), false)) {
      EXPECT_EQ(e.source, CaptureSource::mic);
      seen.emplace_back(sec, e.kind);
    }
  }
  using K = SentinelEvent::Kind;
  const std::vector<std::pair<int, K>> expected{
      {10, K::recreate_stream}, {40, K::recreate_stream},  {70, K::recreate_stream},
      {80, K::source_dead},     {380, K::recreate_stream}, {680, K::recreate_stream},
      {980, K::recreate_stream}};
  EXPECT_EQ(seen, expected);
}

TEST(CaptureSentinel, StartFailureUnrecoverableAndReset) {
  {  // nothing at all: NoAudioAtStart at 10 s, then nothing ever again
    CaptureSentinel s(t0, true);
    EXPECT_TRUE(s.check(t0 + 9s, false).empty());
    auto e = s.check(t0 + 10s, false);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, SentinelEvent::Kind::no_audio_at_start);
    EXPECT_TRUE(e[0].discard);
    s.credit(CaptureSource::mic, 10);
    EXPECT_TRUE(s.check(t0 + 11s, false).empty());
  }
  {  // both die mid-recording: recreations in pairs, then one Unrecoverable keeping the audio
    CaptureSentinel s(t0, true);
    s.credit(CaptureSource::mic, 1);
    s.credit(CaptureSource::system, 1);
    s.check(t0 + 1s, false);
    std::vector<SentinelEvent> last;
    int pairs = 0;
    for (int sec = 2; sec < 200 && !s.finished(); ++sec) {
      last = s.check(t0 + std::chrono::seconds(sec), false);
      if (last.size() == 2) ++pairs;
    }
    EXPECT_EQ(pairs, 3);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].kind, SentinelEvent::Kind::unrecoverable);
    EXPECT_FALSE(last[0].discard);
  }
  {  // a pause resets silence: 9 s silent, pause, 1 s after resume no recreation
    CaptureSentinel s(t0, false);
    s.credit(CaptureSource::mic, 1);
    s.check(t0 + 1s, false);
    s.check(t0 + 10s, false);
    s.check(t0 + 11s, true);
    EXPECT_TRUE(s.check(t0 + 12s, false).empty());
    EXPECT_TRUE(s.check(t0 + 21s, false).empty());
    EXPECT_EQ(s.check(t0 + 22s, false).size(), 1u);
  }
}

TEST(PipelineHealth, QueueBands) {
  int streak = 0;
  struct Step {
    std::size_t depth;
    QueueBand band;
    bool critical;
    int streak;
  };
  const Step steps[] = {
      {100'000, QueueBand::info, false, 0}, {100'001, QueueBand::warn, false, 1},
      {200'000, QueueBand::warn, false, 2}, {60'000, QueueBand::info, false, 2},
      {200'000, QueueBand::warn, false, 3}, {200'000, QueueBand::warn, true, 4},
      {200'000, QueueBand::warn, true, 5},  {50'000, QueueBand::returned_to_normal, false, 0},
      {10, QueueBand::normal, false, 0},
  };
  for (const auto& s : steps) {
    auto v = classify_queues(s.depth, 0, streak);
    EXPECT_EQ(v.band, s.band) << s.depth;
    EXPECT_EQ(v.critical, s.critical) << s.depth;
    EXPECT_EQ(streak, s.streak) << s.depth;
  }
}

TEST(PipelineCore, LevelIsWrittenInItsShortestFloatForm) {
  EXPECT_EQ(nlohmann::json(shortest_json_number(0.3f)).dump(), "0.3");
  EXPECT_EQ(nlohmann::json(shortest_json_number(1.0f)).dump(), "1.0");
  EXPECT_EQ(nlohmann::json(shortest_json_number(0.0f)).dump(), "0.0");
  EXPECT_EQ(nlohmann::json(shortest_json_number(0.70710677f)).dump(), "0.70710677");
}

}  // namespace

// A source on the server's clock whose capture times move 4.4 ms later for good (under load a
// window's earliest stamp can; less than a step): it is brought back by at most 0.1 % beside
// what it learns as its rate meanwhile, so that no second of it is bent by more than 20 samples
// (taken back within 2.5 s, one was bent by 28), and it ends at its own rate.
TEST(PipelineCore, ALagUnderAStepIsTakenBackWithinATenthOfAPercent) {
  auto core = make_core();
  core.mix(t0, true);
  const auto block = constant(480, 0.1f);
  const auto late = std::chrono::microseconds(4'400);
  double most = 0.0;
  for (int i = 1; i <= 6'000; ++i) {
    const auto now = t0 + i * 10ms;
    const auto captured = now - 10ms + (i > 2'000 ? late : 0ms);
    core.receive(CaptureSource::mic, block, true, now, captured);
    core.receive(CaptureSource::system, block, true, now, now - 10ms);
    core.mix(now, true);
    most = std::max(most, std::abs(core.drift_correction(CaptureSource::mic)));
  }
  EXPECT_GT(most, 0.0005);
  EXPECT_LE(most * 16'000, 20.0);
  EXPECT_LE(std::abs(core.drift_correction(CaptureSource::mic)), 0.0002);
}

// A source's first second of capture times decides where it is placed: the earliest is kept,
// unless no other comes within 10 ms of it (an output rendering ahead at once gave one stamp
// 49 ms before all the others); two readings that agree are taken as they are, but one reading
// carried on by count into the next block (one read filled both) is still one. Told by how far
// the system's click lands from the microphone's, 100 ms after it in capture time.
TEST(PipelineCore, AnEarliestStampThatNoOtherBearsOutDoesNotPlaceTheSource) {
  struct Case {
    const char* name;
    std::vector<int> early_blocks;                  // the system's blocks stamped early
    std::int64_t apart;                             // the clicks' distance in the mix, in samples
    std::chrono::microseconds second_early = 40ms;  // how early the second of them is
  };
  const Case cases[] = {
      {"no odd stamp", {}, 1'600},
      {"one early stamp", {2}, 1'600},
      {"an early first block", {1}, 1'600},
      {"two early stamps that agree", {2, 3}, 1'600 - 640, 39'500us},
      {"one early reading carried into the next block", {2, 3}, 1'600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = make_core();
    core.mix(t0, true);
    // (4 s: at the start nothing is mixed before each source's first drift window closed.)
    for (int i = 1; i <= 400; ++i) {
      const auto now = t0 + i * 10ms;
      auto mic = constant(480, 0.0f), sys = constant(480, 0.0f);
      if (i == 150) mic[0] = 1.0f;
      if (i == 160) sys[0] = 1.0f;
      const auto early = std::ranges::find(c.early_blocks, i);
      const std::chrono::microseconds by = early == c.early_blocks.end()     ? 0us
                                           : early == c.early_blocks.begin() ? 40ms
                                                                             : c.second_early;
      core.receive(CaptureSource::mic, mic, true, now, now - 10ms);
      core.receive(CaptureSource::system, sys, true, now, now - 10ms - by);
      core.mix(now, true);
    }
    const auto& out = core.streaming_buffer();
    const auto peak = [&](std::size_t from) {
      std::size_t best = from;
      for (std::size_t k = from; k < out.size(); ++k) {
        if (std::abs(out[k]) > std::abs(out[best])) best = k;
      }
      return best;
    };
    const std::size_t mic_click = peak(0);
    ASSERT_GT(std::abs(out[mic_click]), 0.1f);
    const std::size_t sys_click = peak(mic_click + 480);
    ASSERT_GT(std::abs(out[sys_click]), 0.05f);
    EXPECT_NEAR(static_cast<double>(sys_click) - static_cast<double>(mic_click),
                static_cast<double>(c.apart), 2.0);
  }
}
