// An offline replay of whole recordings through the real pipeline core, with no threads and
// no waits: two tone sources (the microphone 440 Hz, the system audio 1 kHz) captured in 10 ms
// blocks and released in bursts of a chosen length, with late starts, jitter, clock drift, a
// pause and a device switch. Each case checks that as many seconds come out as went in, that
// each source keeps its level at its weight in every 2 s window, and that the microphone's
// phase runs on without a jump (no interval is lost or repeated).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "audio/log_capture.h"
#include "services/recording_service/pipeline_core.h"

namespace {

using namespace app_lib::recording_service;
using namespace std::chrono_literals;

constexpr double kMicHz = 440.0, kSystemHz = 1000.0;
constexpr double kMicAmp = 0.5, kSystemAmp = 0.5;
constexpr double kSeconds = 60.0;

struct Case {
  const char* name;
  double mic_burst = 0.01, system_burst = 0.01;  // seconds of capture released at once
  double system_late = 0.0;                      // the system stream starts this late
  double jitter = 0.0;                           // extra random delay of each release, s
  double system_drift = 0.0;                     // the system device's clock runs this fast
  bool pause = false;                            // paused from 20 s to 25 s
  bool system_switch = false;                    // moved to a 44.1 kHz device at 30 s
};

// One capture stream: 10 ms blocks of a tone, each released at the end of its burst.
struct Source {
  double hz, amp;
  std::uint32_t rate;
  double clock = 1.0;    // device seconds per real second
  double started = 0.0;  // real time of the first sample
  double burst, jitter;
  std::uint64_t next = 0;   // index of the next sample in the device's own count
  double phase_origin = 0;  // the tone's phase runs in real time from here

  std::size_t block_frames() const { return rate / 100; }
  // Real time at which the block starting at sample `next` has been captured.
  double captured_end() const {
    return started + static_cast<double>(next + block_frames()) / (rate * clock);
  }
  double release(double end, std::mt19937& rng) const {
    const double b = std::ceil(end / burst - 1e-9) * burst;
    return b + (jitter > 0 ? std::uniform_real_distribution<>(0, jitter)(rng) : 0.0);
  }
  std::vector<float> take() {
    std::vector<float> block(block_frames());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const double t = started + static_cast<double>(next + i) / (rate * clock);
      block[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * (t - phase_origin)));
    }
    next += block.size();
    return block;
  }
};

struct Replay {
  std::vector<float> out;
  PipelineCore core;
  double input_seconds = 0;
};

// Runs the case in 10 ms iterations of virtual time, as the driver does.
Replay run(const Case& c) {
  const SteadyTime t0{};
  auto at = [&](double s) {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
  };
  Replay r{{}, PipelineCore(PipelineCore::Config{48'000, 48'000, t0, true, false})};
  std::mt19937 rng(7);
  Source mic{kMicHz, kMicAmp, 48'000, 1.0, 0.0, c.mic_burst, c.jitter};
  Source sys{kSystemHz,     kSystemAmp,     48'000,  1.0 + c.system_drift,
             c.system_late, c.system_burst, c.jitter};
  // Releases are in order per source (a jittered release never overtakes the one before).
  double mic_release = 0, sys_release = 0;
  bool paused = false, switched = false;
  // Everything released by `now`, both sources in turn.
  auto release = [&](double now) {
    for (bool more = true; more;) {
      more = false;
      for (auto* s : {&mic, &sys}) {
        auto& last = s == &mic ? mic_release : sys_release;
        if (s->captured_end() > now + 1e-9) continue;
        const double when = std::max(last, s->release(s->captured_end(), rng));
        if (when > now + 1e-9) continue;
        last = when;
        auto block = s->take();
        r.core.receive(s == &mic ? CaptureSource::mic : CaptureSource::system, block, true,
                       at(now));
        more = true;
      }
    }
  };
  const int iterations = static_cast<int>(kSeconds * 100);
  for (int i = 1; i <= iterations; ++i) {
    const double now = i * 0.01;
    if (paused) {
      if (now < 25.0 - 1e-9) continue;
      // The streams were corked: capture resumes now.
      mic.next = 0, mic.started = now;
      sys.next = 0, sys.started = now;
      mic_release = sys_release = now;
      r.core.resume_sources(at(now));
      paused = false;
      r.input_seconds -= 5.0;
    }
    if (c.system_switch && !switched && now >= 30.0 - 1e-9) {
      switched = true;
      // The new stream opens 50 ms later at its own rate.
      sys = Source{kSystemHz, kSystemAmp, 44'100, 1.0, now + 0.05, c.system_burst, c.jitter};
      r.core.apply_switch(std::nullopt, 44'100, at(now));
    }
    release(now);
    r.core.mix(at(now), true);
    while (auto chunk = r.core.cut(true, 0))
      r.out.insert(r.out.end(), chunk->samples.begin(), chunk->samples.end());
    if (c.pause && !paused && i == 2'000) {  // 20 s: what was released is mixed out
      r.core.pause_sources(at(now));
      paused = true;
    }
  }
  r.core.mix(at(kSeconds), false);
  if (auto chunk = r.core.cut(false, 0))
    r.out.insert(r.out.end(), chunk->samples.begin(), chunk->samples.end());
  if (auto rest = r.core.take_final_chunk())
    r.out.insert(r.out.end(), rest->samples.begin(), rest->samples.end());
  r.input_seconds += kSeconds;
  return r;
}

// Amplitude and phase (in cycles) of a tone in a short stretch, by quadrature.
struct Fit {
  double amp, phase;
};
Fit fit(std::span<const float> x, double hz, std::size_t offset) {
  double i_sum = 0, q_sum = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(offset + k) / 16'000.0;
    i_sum += x[k] * std::cos(w);
    q_sum += x[k] * std::sin(w);
  }
  const double n = static_cast<double>(x.size());
  return {2 * std::hypot(i_sum, q_sum) / n, std::atan2(i_sum, q_sum) / (2 * std::numbers::pi)};
}

double db(double ratio) { return 20 * std::log10(ratio); }

class Replayed : public ::testing::TestWithParam<Case> {};

TEST_P(Replayed, KeepsTimeLevelsAndContinuity) {
  const Case c = GetParam();
  auto r = run(c);
  const double out_seconds = static_cast<double>(r.out.size()) / 16'000.0;
  EXPECT_NEAR(out_seconds, r.input_seconds, 0.010)
      << c.name << " correction " << r.core.drift_correction(CaptureSource::system);

  // Windows where both sources are meant to be present: not the first and last second, not
  // the seconds around a late start, the pause or the switch.
  auto excluded = [&](double start, double end) {
    if (start < 1.0 || end > out_seconds - 1.0) return true;
    if (c.system_late > 0 && start < c.system_late + 0.5) return true;
    if (c.pause && end > 19.0 && start < 21.0) return true;
    if (c.system_switch && end > 29.0 && start < 31.0) return true;
    return false;
  };
  // The system's tone, captured on a fast clock and brought to the true time, is at 1 kHz in
  // real time all the same.
  constexpr std::size_t kWindow = 32'000, kPiece = 1'600;  // 2 s; 0.1 s
  int windows = 0;
  std::optional<double> last_phase;
  for (std::size_t w = 0; w + kWindow <= r.out.size(); w += kWindow / 2) {
    const double start = static_cast<double>(w) / 16'000.0, end = start + 2.0;
    if (excluded(start, end)) {
      last_phase.reset();
      continue;
    }
    ++windows;
    double mic = 0, sys = 0;
    for (std::size_t p = w; p < w + kWindow; p += kPiece) {
      const std::span<const float> piece(r.out.data() + p, kPiece);
      const auto m = fit(piece, kMicHz, p);
      mic += m.amp;
      sys += fit(piece, kSystemHz, p).amp;
      if (last_phase) {
        double jump = m.phase - *last_phase;
        jump -= std::round(jump);
        ASSERT_LT(std::abs(jump), 0.02) << c.name << ": microphone phase jumps at "
                                        << static_cast<double>(p) / 16'000.0 << " s";
      }
      last_phase = m.phase;
    }
    mic /= kWindow / kPiece;
    sys /= kWindow / kPiece;
    EXPECT_NEAR(db(mic / (MIC_MIX_GAIN * kMicAmp)), 0.0, 1.0)
        << c.name << " mic at " << start << " s";
    EXPECT_NEAR(db(sys / (SYSTEM_MIX_GAIN * kSystemAmp)), 0.0, 1.0)
        << c.name << " system at " << start << " s";
    EXPECT_NEAR(db((mic / sys) / (MIC_MIX_GAIN * kMicAmp / (SYSTEM_MIX_GAIN * kSystemAmp))), 0.0,
                1.0)
        << c.name << " ratio at " << start << " s";
  }
  EXPECT_GT(windows, 30) << c.name;
  // Nothing of the microphone is ever dropped; the system's drops are only those of a start.
  EXPECT_EQ(r.core.late_dropped(CaptureSource::mic), 0u) << c.name;
  EXPECT_EQ(r.core.late_dropped(CaptureSource::system), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    PipelineReplay, Replayed,
    ::testing::Values(Case{"plain"}, Case{"system_in_200ms_bursts", 0.01, 0.2},
                      Case{"system_in_500ms_bursts", 0.01, 0.5},
                      Case{"system_in_1s_bursts", 0.01, 1.0}, Case{"mic_in_1s_bursts", 1.0, 0.01},
                      Case{"system_starts_2s_late", 0.01, 0.01, 2.0},
                      Case{"jitter", 0.01, 0.01, 0.0, 0.03},
                      Case{"system_clock_fast", 0.01, 0.01, 0.0, 0.0, 0.0005},
                      Case{"system_clock_slow", 0.01, 0.01, 0.0, 0.0, -0.0005},
                      Case{"drift_and_bursts", 0.01, 0.5, 0.0, 0.01, 0.0005},
                      Case{"pause", 0.01, 0.01, 0.0, 0.0, 0.0, true},
                      Case{"system_switch", 0.01, 0.01, 0.0, 0.0, 0.0, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Capture times -----------------------------------------------------------------------
//
// The same two tones, but each block comes with the time its first sample was captured, as the
// sound server reports it, and both tones fall silent for 40 ms at every fifth second of real
// time (a mark). Each case checks that as many seconds come out as were captured from the
// first sample to the stop, that every mark of each source lands where its capture time puts
// it (so the sources are aligned and no interval is lost or repeated), and that both sources
// run to the stop.

struct TimedCase {
  const char* name;
  double stop = kSeconds;
  double mic_burst = 0.1, system_burst = 0.1;
  double system_first_late = 0.0;              // the system's first release waits until then
  double mic_stall_at = 0.0, mic_stall = 0.0;  // the microphone releases nothing meanwhile
  double system_drift = 0.0;
  double mic_drift = 0.0;      // the microphone's clock runs this fast
  double backlog = 0.0;        // both streams capture from this long before the pipeline starts
  bool system_switch = false;  // at 30 s, to a 44.1 kHz stream capturing since 29.95 s
  double mark_tolerance = 0.020;
  double mic_dropped_seconds = 0.0;  // the microphone's samples dropped as late, about
  // The silence mixed for the microphone where it counted as absent, in seconds, about.
  double mic_absent_seconds = 0.0;
  // One system block's capture time comes this early (a server's odd timing reading).
  double system_stamp_early_at = 0.0, system_stamp_early = 0.0;
  // The system source loses this much capture (its samples never come); its marks are
  // checked from 10 s on after the loss.
  double system_lost_at = 0.0, system_lost = 0.0;
  // From then on every system capture time comes this much earlier (the server's timing of
  // the source moved for good; negative: later): its marks are checked there once 50 s have
  // passed.
  double system_stamps_step_at = 0.0, system_stamps_step = 0.0;
  // Until then every system capture time comes this much late (a server whose timing readings
  // came late while it was busy at the start), so that the lane is placed that late.
  double system_stamps_late_until = 0.0, system_stamps_late = 0.0;
  // The same for the microphone, whose marks are checked all the same: it must be placed right
  // from its first audio on. And one of its capture times comes this early then (an odd one).
  double mic_stamps_late_until = 0.0, mic_stamps_late = 0.0;
  double mic_stamp_early_at = 0.0, mic_stamp_early = 0.0;
  // The microphone's phase against its capture times must not jump anywhere it is heard (in
  // 20 ms pieces: a lane moved after its audio was mixed cuts or repeats a stretch).
  bool mic_continuous = false;
  // Once settled after a loss, the system's marks land this much early: a lane behind its
  // capture times by less than the gap rule's bound goes on by its count.
  double system_marks_early = 0.0;
  // The silence inserted into the system audio for lost capture, in seconds.
  double system_gap_seconds = 0.0;
  // The system source delivers nothing meanwhile, and then what it captured at once, each of
  // those blocks stamped when it came out (a source that cannot tell how long its audio waited).
  double system_stall_at = 0.0, system_stall = 0.0;
};

constexpr double kMarkEvery = 5.0, kMarkLength = 0.04;

struct TimedSource : Source {
  // Real time of sample `k` and the signal there: silent in a mark.
  double time_of(std::uint64_t k) const {
    return started + static_cast<double>(k) / (rate * clock);
  }
  std::vector<float> take_marked() {
    std::vector<float> block(block_frames());
    for (std::size_t i = 0; i < block.size(); ++i) {
      const double t = time_of(next + i);
      const double in_mark = t - std::floor(t / kMarkEvery) * kMarkEvery;
      block[i] = in_mark < kMarkLength
                     ? 0.0f
                     : static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * t));
    }
    next += block.size();
    return block;
  }
};

struct TimedReplay {
  std::vector<float> out;
  PipelineCore core;
};

TimedReplay run_timed(const TimedCase& c) {
  const SteadyTime t0 = SteadyTime{} + 100s;  // capture times before the start stay positive
  auto at = [&](double s) {
    return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
  };
  TimedReplay r{{}, PipelineCore(PipelineCore::Config{48'000, 48'000, t0, true, false})};
  std::mt19937 rng(11);
  TimedSource mic{{kMicHz, kMicAmp, 48'000, 1.0 + c.mic_drift, -c.backlog, c.mic_burst, 0.0}};
  TimedSource sys{
      {kSystemHz, kSystemAmp, 48'000, 1.0 + c.system_drift, -c.backlog, c.system_burst, 0.0}};
  double mic_release = 0, sys_release = 0;
  bool switched = false, stamped_early = false, mic_stamped_early = false, lost = false;
  auto release = [&](double now) {
    for (bool more = true; more;) {
      more = false;
      for (auto* s : {&mic, &sys}) {
        const bool is_mic = s == &mic;
        auto& last = is_mic ? mic_release : sys_release;
        if (s->captured_end() > now + 1e-9) continue;
        const double due = s->release(std::max(s->captured_end(), 0.0), rng);
        double when = std::max(last, due);
        if (!is_mic) when = std::max(when, c.system_first_late);
        if (is_mic && c.mic_stall > 0 && when >= c.mic_stall_at &&
            when < c.mic_stall_at + c.mic_stall)
          when = c.mic_stall_at + c.mic_stall;
        const bool held = !is_mic && c.system_stall > 0 && due >= c.system_stall_at &&
                          due < c.system_stall_at + c.system_stall;
        if (held) when = c.system_stall_at + c.system_stall;
        if (when > now + 1e-9) continue;
        last = when;
        if (!is_mic && c.system_lost > 0 && !lost && s->time_of(s->next) >= c.system_lost_at) {
          lost = true;
          s->next += static_cast<std::uint64_t>(std::llround(c.system_lost * s->rate));
        }
        double captured = s->time_of(s->next);
        if (!is_mic && c.system_stamp_early > 0 && !stamped_early &&
            captured >= c.system_stamp_early_at) {
          stamped_early = true;
          captured -= c.system_stamp_early;
        }
        if (!is_mic && c.system_stamps_step != 0 && captured >= c.system_stamps_step_at)
          captured -= c.system_stamps_step;
        if (!is_mic && captured < c.system_stamps_late_until) captured += c.system_stamps_late;
        if (is_mic && captured < c.mic_stamps_late_until) captured += c.mic_stamps_late;
        if (is_mic && c.mic_stamp_early > 0 && !mic_stamped_early &&
            captured >= c.mic_stamp_early_at) {
          mic_stamped_early = true;
          captured -= c.mic_stamp_early;
        }
        if (held) captured = when;
        auto block = s->take_marked();
        r.core.receive(is_mic ? CaptureSource::mic : CaptureSource::system, block, true, at(now),
                       at(captured));
        more = true;
      }
    }
  };
  const int iterations = static_cast<int>(std::llround(c.stop * 100));
  for (int i = 1; i <= iterations; ++i) {
    const double now = i * 0.01;
    if (c.system_switch && !switched && now >= 30.0 - 1e-9) {
      switched = true;
      release(now);  // the old stream's last blocks, up to 30 s
      sys = TimedSource{{kSystemHz, kSystemAmp, 44'100, 1.0, 29.95, c.system_burst, 0.0}};
      sys_release = now;
      r.core.apply_switch(std::nullopt, 44'100, at(now));
    }
    release(now);
    r.core.mix(at(now), true);
    while (auto chunk = r.core.cut(true, 0))
      r.out.insert(r.out.end(), chunk->samples.begin(), chunk->samples.end());
  }
  r.core.begin_stop(at(c.stop));
  double now = c.stop;
  for (int i = 1; i <= 300 && !r.core.stop_reached(at(now)); ++i) {
    now = c.stop + i * 0.01;
    release(now);
  }
  r.core.mix(at(now), false);
  if (auto chunk = r.core.cut(false, 0))
    r.out.insert(r.out.end(), chunk->samples.begin(), chunk->samples.end());
  if (auto rest = r.core.take_final_chunk())
    r.out.insert(r.out.end(), rest->samples.begin(), rest->samples.end());
  return r;
}

// Where a tone's mark lies near `expected` (output seconds): the middle of the stretch whose
// 10 ms pieces hold the tone at under half its level, or none when the tone is not there.
std::optional<double> find_mark(const std::vector<float>& out, double hz, double level,
                                double expected) {
  constexpr std::size_t kPieceLen = 160, kHop = 40;
  const auto first = static_cast<std::int64_t>((expected - 0.2) * 16'000);
  const auto last = static_cast<std::int64_t>((expected + 0.2) * 16'000);
  if (first < 0 ||
      last + static_cast<std::int64_t>(kPieceLen) > static_cast<std::int64_t>(out.size()))
    return std::nullopt;
  std::optional<double> low_from, low_to;
  int loud = 0;
  for (auto p = first; p <= last; p += kHop) {
    const std::span<const float> piece(out.data() + p, kPieceLen);
    const double amp = fit(piece, hz, static_cast<std::size_t>(p)).amp;
    const double mid = (static_cast<double>(p) + kPieceLen / 2.0) / 16'000.0;
    if (amp < 0.5 * level) {
      if (!low_from) low_from = mid;
      low_to = mid;
    } else if (amp > 0.8 * level) {
      ++loud;
    }
  }
  if (!low_from || loud < 10 || *low_to - *low_from > 2 * kMarkLength) return std::nullopt;
  return (*low_from + *low_to) / 2.0;
}

class Timed : public ::testing::TestWithParam<TimedCase> {};

TEST_P(Timed, PlacesEachSourceWhereItWasCaptured) {
  const TimedCase c = GetParam();
  audio_test::LogCapture log;
  auto r = run_timed(c);
  // Each inserted gap is one line with its length and source.
  std::vector<std::string> gaps;
  for (const auto& line : log.lines()) {
    if (line.find("[GAP]") != std::string::npos) gaps.push_back(line);
  }
  std::vector<std::string> expected_gaps;
  if (c.mic_absent_seconds > 0) {
    expected_gaps.push_back(
        fmt::format("[WARN] [GAP] {:.1f} ms of silence inserted into the microphone audio: it "
                    "delivered nothing for that time",
                    static_cast<double>(r.core.absent_samples(CaptureSource::mic)) / 16.0));
  }
  if (c.system_gap_seconds > 0) {
    expected_gaps.push_back(
        fmt::format("[WARN] [GAP] {:.1f} ms of silence inserted into the system "
                    "audio: its capture lost that audio",
                    static_cast<double>(r.core.gap_samples(CaptureSource::system)) / 16.0));
  }
  EXPECT_EQ(gaps, expected_gaps) << c.name;
  EXPECT_NEAR(static_cast<double>(r.core.absent_samples(CaptureSource::mic)) / 16'000.0,
              c.mic_absent_seconds, 0.15)
      << c.name;
  EXPECT_EQ(r.core.absent_samples(CaptureSource::system), 0u) << c.name;
  const double out_seconds = static_cast<double>(r.out.size()) / 16'000.0;
  // The output begins at the first captured sample (before the start, with a backlog).
  const double origin = -c.backlog;
  EXPECT_NEAR(out_seconds, c.stop - origin, 0.010) << c.name;

  const double mic_level = MIC_MIX_GAIN * kMicAmp, sys_level = SYSTEM_MIX_GAIN * kSystemAmp;
  int aligned = 0;
  for (double mark = kMarkEvery; mark < c.stop - 0.5; mark += kMarkEvery) {
    const double expected = mark - origin + kMarkLength / 2;
    const auto m = find_mark(r.out, kMicHz, mic_level, expected);
    const auto s = find_mark(r.out, kSystemHz, sys_level, expected);
    if (m) {
      EXPECT_NEAR(*m, expected, c.mark_tolerance) << c.name << " mic mark at " << mark;
    }
    const bool system_settling =
        (c.system_lost > 0 && mark > c.system_lost_at && mark < c.system_lost_at + 10.0) ||
        (c.system_stamps_step > 0 && mark > c.system_stamps_step_at &&
         mark < c.system_stamps_step_at + 50.0) ||
        (c.system_stamps_late > 0 && mark < c.system_stamps_late_until + 13.0);
    const double system_expected =
        expected -
        (c.system_stamps_step > 0 && mark > c.system_stamps_step_at ? c.system_stamps_step : 0.0) -
        (c.system_lost > 0 && mark > c.system_lost_at ? c.system_marks_early : 0.0);
    if (s && !system_settling) {
      EXPECT_NEAR(*s, system_expected, c.mark_tolerance) << c.name << " system mark at " << mark;
    }
    const bool mic_absent =
        c.mic_stall > 0 && mark > c.mic_stall_at - 0.5 && mark < c.mic_stall_at + c.mic_stall + 0.5;
    const bool switching = c.system_switch && std::abs(mark - 30.0) < 0.5;
    if (!mic_absent) {
      EXPECT_TRUE(m) << c.name << " no mic mark at " << mark;
    }
    if (!switching) {
      EXPECT_TRUE(s) << c.name << " no system mark at " << mark;
    }
    if (m && s) ++aligned;
  }
  EXPECT_GE(aligned, static_cast<int>(c.stop / kMarkEvery) - 3) << c.name;
  if (c.mic_continuous) {
    // The tone runs in capture time, so where the lane stands right its phase at an output
    // sample is the same everywhere; the correction moves it by well under 0.1 cycle a piece.
    constexpr std::size_t kPiece = 320;
    std::optional<double> last_phase;
    for (std::size_t p = 0; p + kPiece <= r.out.size(); p += kPiece) {
      const std::span<const float> piece(r.out.data() + p, kPiece);
      const auto f = fit(piece, kMicHz, p);
      // (A mark, or a piece a jump falls in: the tone runs on in capture time across both.)
      if (f.amp < 0.9 * mic_level) continue;
      if (last_phase) {
        double jump = f.phase - *last_phase;
        jump -= std::round(jump);
        ASSERT_LT(std::abs(jump), 0.1) << c.name << ": microphone phase jumps at "
                                       << static_cast<double>(p) / 16'000.0 << " s";
      }
      last_phase = f.phase;
    }
  }

  // Both sources are there from the first second (a late first fragment included) to the stop.
  for (double from : {0.1, out_seconds - 0.51}) {
    const auto p = static_cast<std::size_t>(from * 16'000);
    const std::span<const float> piece(r.out.data() + p, 6'400);
    EXPECT_NEAR(db(fit(piece, kMicHz, p).amp / mic_level), 0.0, 1.0)
        << c.name << " mic at " << from;
    EXPECT_NEAR(db(fit(piece, kSystemHz, p).amp / sys_level), 0.0, 1.0)
        << c.name << " system at " << from;
  }
  EXPECT_NEAR(static_cast<double>(r.core.late_dropped(CaptureSource::mic)) / 16'000.0,
              c.mic_dropped_seconds, 0.15)
      << c.name;
  EXPECT_EQ(r.core.late_dropped(CaptureSource::system), 0u) << c.name;
  EXPECT_NEAR(static_cast<double>(r.core.gap_samples(CaptureSource::system)) / 16'000.0,
              c.system_gap_seconds, 0.005)
      << c.name;
  EXPECT_EQ(r.core.gap_samples(CaptureSource::mic), 0u) << c.name;
  // A source on the sound server's own clock is left at its ratio.
  if (c.system_drift == 0.0 && !c.system_switch) {
    EXPECT_LE(std::abs(r.core.drift_correction(CaptureSource::system)), 0.0001) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PipelineReplay, Timed,
    ::testing::Values(
        TimedCase{"plain"},
        TimedCase{.name = "system_first_fragment_2s_late", .system_first_late = 2.0},
        TimedCase{.name = "system_in_2s_fragments", .system_burst = 2.0},
        // The server holds the microphone's audio back for 6 s and then delivers it whole: all
        // of it is kept in its place.
        TimedCase{.name = "mic_held_back_6s", .mic_stall_at = 21.0, .mic_stall = 6.0},
        // Past the bound the microphone counts as absent (one line): what it captured meanwhile
        // comes too late and is dropped (a 10.5 s stall: 0.5 s past the 10 s wait), the rest
        // stays in place.
        TimedCase{.name = "mic_stall_past_the_bound",
                  .mic_stall_at = 21.0,
                  .mic_stall = 10.5,
                  .mic_dropped_seconds = 0.5,
                  .mic_absent_seconds = 0.5},
        TimedCase{.name = "system_fast_10min",
                  .stop = 600.0,
                  .system_drift = 0.0005,
                  .mark_tolerance = 0.0075},
        TimedCase{.name = "system_slow_10min_with_backlog",
                  .stop = 600.0,
                  .system_drift = -0.0005,
                  .backlog = 1.0,
                  .mark_tolerance = 0.0075},
        // Microphones 0.1 % off, for ten minutes: every mark within 5 ms of its capture time.
        TimedCase{.name = "mic_fast_by_a_tenth_of_a_percent_10min",
                  .stop = 600.0,
                  .mic_drift = 0.001,
                  .mark_tolerance = 0.005},
        TimedCase{.name = "mic_slow_by_a_tenth_of_a_percent_10min",
                  .stop = 600.0,
                  .mic_drift = -0.001,
                  .mark_tolerance = 0.005},
        TimedCase{.name = "system_fast_with_backlog",
                  .system_drift = 0.0005,
                  .backlog = 1.0,
                  .mark_tolerance = 0.0075},
        TimedCase{.name = "output_switch_with_overlap", .system_switch = true},
        // Its capture times step 60 ms later for good (a combined sink's monitor, whose timing
        // moves after its first second), and the output switches later on: the new stream's
        // times are as late, and it takes over where the old one ends, neither later (silence
        // at the seam, every mark after it late) nor earlier.
        TimedCase{.name = "output_switch_after_stamps_stepped_60ms_late",
                  .system_switch = true,
                  .mark_tolerance = 0.002,
                  .system_stamps_step_at = 2.0,
                  .system_stamps_step = -0.060},
        TimedCase{
            .name = "stop_while_system_holds_a_2s_fragment", .stop = 59.0, .system_burst = 2.0},
        // A source on the server's clock with one time stamp 36 ms early: it is neither moved
        // nor taught a rate.
        TimedCase{.name = "system_stamp_36ms_early_once",
                  .mark_tolerance = 0.002,
                  .system_stamp_early_at = 21.0,
                  .system_stamp_early = 0.036},
        // It loses 36 ms of capture: less than the gap rule's bound, which from here cannot be
        // told from a delivery that got later for good, so nothing is inserted; it goes on by
        // its count (as a plain reader of it does), its marks 36 ms early, at its own rate.
        TimedCase{.name = "system_loses_36ms_of_capture",
                  .mark_tolerance = 0.002,
                  .system_lost_at = 21.0,
                  .system_lost = 0.036,
                  .system_marks_early = 0.036},
        // Its capture times step 43 ms later for good (a delivery one processing cycle later, a
        // timing report that jumped): nothing is inserted and nothing moves.
        TimedCase{.name = "system_stamps_step_43ms_late",
                  .stop = 120.0,
                  .mark_tolerance = 0.002,
                  .system_stamps_step_at = 21.0,
                  .system_stamps_step = -0.043},
        // Its capture times step 36 ms earlier for good: it is brought there by the correction
        // (nothing cut), and left at its own rate.
        TimedCase{.name = "system_stamps_step_36ms_early",
                  .stop = 120.0,
                  .mark_tolerance = 0.002,
                  .system_stamps_step_at = 21.0,
                  .system_stamps_step = 0.036},
        // Its first 2 s of capture times come 9 ms late, so that it is placed 9 ms late: it is
        // brought to its capture times by the correction and not taught a rate from it, which
        // would carry it past them and make every second of it short for a while.
        TimedCase{.name = "system_placed_9ms_late",
                  .mark_tolerance = 0.002,
                  .system_stamps_late_until = 2.0,
                  .system_stamps_late = 0.009},
        // The microphone's first 1.5 s of capture times come 26 ms late (a busy PipeWire
        // server's first timings): it is placed by its later ones before any of it is mixed,
        // its first mark already within 2 ms, and nothing of it is cut or repeated. With one
        // capture time 40 ms early in its first drift window as well, that odd one moves
        // nothing.
        TimedCase{.name = "mic_first_stamps_26ms_late",
                  .mark_tolerance = 0.002,
                  .mic_stamps_late_until = 1.5,
                  .mic_stamps_late = 0.026,
                  .mic_continuous = true},
        TimedCase{.name = "mic_first_stamps_26ms_late_one_40ms_early",
                  .mark_tolerance = 0.002,
                  .mic_stamps_late_until = 1.5,
                  .mic_stamps_late = 0.026,
                  .mic_stamp_early_at = 2.0,
                  .mic_stamp_early = 0.040,
                  .mic_continuous = true},
        // The same, its first 1.1 s delivered and then nothing for 3 s (a loaded server): the
        // check waits for enough of its audio.
        TimedCase{.name = "mic_first_stamps_26ms_late_then_held_back_3s",
                  .mic_stall_at = 1.2,
                  .mic_stall = 3.0,
                  .mark_tolerance = 0.002,
                  .mic_stamps_late_until = 1.5,
                  .mic_stamps_late = 0.026,
                  .mic_continuous = true},
        // It loses 600 ms of capture: past the gap rule's bound, the gap is silence and it goes
        // on at its capture times, at its own rate.
        TimedCase{.name = "system_loses_600ms_of_capture",
                  .mark_tolerance = 0.002,
                  .system_lost_at = 21.0,
                  .system_lost = 0.6,
                  .system_gap_seconds = 0.6},
        // It is held up 0.8 s and then delivers the backlog at once, stamped as it came out
        // (0.8 s late at first, on time at the end): nothing was lost, so nothing is inserted
        // and the source is neither moved nor taught a rate.
        TimedCase{.name = "system_backlog_stamped_on_arrival",
                  .mark_tolerance = 0.002,
                  .system_stall_at = 21.0,
                  .system_stall = 0.8}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PipelineReplay, TwelveKilohertzPlayedIntoTheOutputDoesNotFoldIntoTheBand) {
  PipelineCore core(PipelineCore::Config{48'000, 48'000, SteadyTime{}, true, false});
  std::vector<float> block(480);
  std::uint64_t n = 0;
  for (int i = 1; i <= 500; ++i) {
    for (auto& v : block)
      v = static_cast<float>(
          0.5 * std::sin(2 * std::numbers::pi * 12'000.0 * static_cast<double>(n++) / 48'000.0));
    const auto now = SteadyTime{} + i * 10ms;
    core.receive(CaptureSource::mic, std::vector<float>(480, 0.0f), true, now);
    core.receive(CaptureSource::system, block, true, now);
    core.mix(now, true);
  }
  const auto& out = core.streaming_buffer();
  ASSERT_GT(out.size(), 70'000u);
  double sum = 0;
  for (std::size_t i = 8'000; i < out.size() - 8'000; ++i)
    sum += static_cast<double>(out[i]) * out[i];
  const double rms = std::sqrt(sum / static_cast<double>(out.size() - 16'000));
  EXPECT_LE(db(rms / (0.3 * 0.5 / std::sqrt(2.0))), -60.0);
}

}  // namespace
