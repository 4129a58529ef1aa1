// Layouts of sound devices that users' machines have, for recordings of the burst rig's signal
// (bursts.h: each source's own tone and burst, one on each channel of one player, at the same
// frame), and a plain reader of a source, which places what it reads by when it reached it (the
// last frame of a read at the read's return), as parecord's files of the same sources would line
// up. A recording's bursts are compared with where a pair of such readers puts them, in the same
// run.
#pragma once

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bursts.h"

namespace pellix_test::layouts {

using namespace std::chrono_literals;
using namespace pellix_test::bursts;

// What a plain reader heard of its source: its samples at 16 kHz (the mean of each three frames;
// the bursts and tags are far below that band's edge) and the monotonic time (seconds) of the
// first.
struct Heard {
  double origin = 0;
  std::vector<float> x;
  // The seconds (on the monotonic clock) at which bursts of `hz` begin.
  std::vector<double> bursts(double hz) const {
    constexpr std::size_t kStride = 4;
    std::vector<double> at;
    for (const auto s : burst_starts(burst_onsets(x, hz, kBurst, kStride), kStride))
      at.push_back(origin + static_cast<double>(s) / 16'000.0);
    return at;
  }
};

inline double monotonic_seconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// A plain reader of one source: mono at 48 kHz in reads of 100 ms (the capture layer's
// fragment, so that it asks the server for nothing the program's streams do not), each frame
// placed by arrival: the earliest (return time - frames read) of all its reads is the time of
// its first frame.
class PlainReader {
 public:
  explicit PlainReader(const std::string& source) {
    std::string error;
    pa_ = connect_simple(PA_STREAM_RECORD, source.c_str(), error, 1, 100ms);
    if (!pa_) return;
    thread_ = std::thread([this] {
      std::vector<float> block(kRate / 10);
      while (!quit_) {
        if (pa_simple_read(pa_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
        const auto first =
            now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(samples_.size()) / kRate));
        if (!first_at_ || first < *first_at_) first_at_ = first;
      }
    });
  }
  ~PlainReader() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }
  bool ok() const { return pa_ != nullptr; }
  // What it has heard so far.
  Heard heard() {
    std::lock_guard lock(mutex_);
    Heard h;
    if (!first_at_) return h;
    h.origin = monotonic_seconds(*first_at_);
    h.x.resize(samples_.size() / 3);
    for (std::size_t i = 0; i < h.x.size(); ++i)
      h.x[i] = (samples_[3 * i] + samples_[3 * i + 1] + samples_[3 * i + 2]) / 3.0f;
    return h;
  }
  std::vector<double> bursts(double hz) { return heard().bursts(hz); }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  std::thread thread_;
};

// Each second's tag on a channel of the layouts' signal: 500 ms into the second, a 40 ms
// Hann-windowed pip whose pitch tells the second's number modulo kTagPeriod (the microphone's
// pitches 3.5 to 4.55 kHz, the system's 4.7 to 5.75 kHz, clear of the bursts and tones), so that
// a second delivered twice or left out shows in the order of the tags.
inline constexpr int kTagPeriod = 8;
inline constexpr std::uint64_t kTagAt = kRate / 2;
inline double tag_hz(int channel, int k) { return (channel ? 4'700.0 : 3'500.0) + 150.0 * k; }
inline float second_tag(std::uint64_t n, int channel) {
  const std::uint64_t into = n % kRate;
  if (into < kTagAt || into >= kTagAt + kBurst * 3) return 0;
  const double u = static_cast<double>(into - kTagAt) / static_cast<double>(kBurst * 3);
  const int k = static_cast<int>((n / kRate) % kTagPeriod);
  return static_cast<float>(
      0.3 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * u)) *
      std::sin(2 * std::numbers::pi * tag_hz(channel, k) * static_cast<double>(n) / kRate));
}
// The burst rig's signal with each second's tag.
inline float tagged_burst_signal(std::uint64_t n, int channel) {
  return burst_signal(n, channel) + second_tag(n, channel);
}

// How far after each microphone burst (2 kHz) the nearest system burst (3.2 kHz) lies, in ms.
inline std::vector<double> pair_offsets(const std::vector<double>& mic,
                                        const std::vector<double>& sys) {
  std::vector<double> out;
  for (const double m : mic) {
    double nearest = 1e9;
    for (const double s : sys) {
      if (std::abs(s - m) < std::abs(nearest)) nearest = s - m;
    }
    if (std::abs(nearest) < 0.5) out.push_back(nearest * 1e3);
  }
  return out;
}
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The burst rig's signal from players that come and go, as a desktop's sounds do: the steady
// tones and each second's tag from one stream at the client library's default latency, and each
// second's bursts (both channels at the same frame) from a `paplay` of its own at the server's
// default latency, started when the steady stream has written that second's first frame. Each new
// stream makes the sink render again from where it plays (a rewind), which a monitor and a source
// remapped from it see.
class PaplayBursts {
 public:
  explicit PaplayBursts(const char* sink) : sink_(sink) {
    file_ = std::filesystem::temp_directory_path() /
            ("pellix-layout-burst-" + std::to_string(::getpid()) + ".raw");
    {
      std::ofstream out(file_, std::ios::binary);
      for (std::uint64_t n = 0; n < kBurst * 3; ++n) {
        for (int c = 0; c < 2; ++c) {
          const float v = burst_signal(n, c) - steady(n, c);
          out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
      }
    }
    std::string error;
    pa_ = connect_simple(PA_STREAM_PLAYBACK, sink, error, 2);
    if (!pa_) return;
    thread_ = std::thread([this] {
      std::vector<float> block(480u * 2);
      std::uint64_t n = 0;
      while (!quit_) {
        if (n % kRate == 0) spawn();
        for (std::size_t i = 0; i < block.size(); i += 2, ++n) {
          block[i] = steady(n, 0) + second_tag(n, 0);
          block[i + 1] = steady(n, 1) + second_tag(n, 1);
        }
        if (pa_simple_write(pa_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
        reap(WNOHANG);
      }
    });
  }
  ~PaplayBursts() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    reap(0);
    if (pa_) pa_simple_free(pa_);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
  }
  PaplayBursts(const PaplayBursts&) = delete;
  PaplayBursts& operator=(const PaplayBursts&) = delete;
  bool ok() const { return pa_ != nullptr; }

 private:
  // The rig's steady tone of a channel (burst_signal without its bursts).
  static float steady(std::uint64_t n, int channel) {
    return static_cast<float>(kSteady *
                              std::sin(2 * std::numbers::pi * (channel ? kSystemTone : kMicTone) *
                                       static_cast<double>(n) / kRate));
  }
  void spawn() {
    const std::string device = "--device=" + sink_;
    const std::string path = file_.string();
    const char* argv[] = {"paplay",       "--raw",        "--format=float32le", "--rate=48000",
                          "--channels=2", device.c_str(), path.c_str(),         nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "paplay", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
        0)
      children_.push_back(pid);
  }
  void reap(int options) {
    std::erase_if(children_, [&](pid_t pid) { return ::waitpid(pid, nullptr, options) != 0; });
  }
  std::string sink_;
  std::filesystem::path file_;
  pa_simple* pa_ = nullptr;
  std::atomic<bool> quit_{false};
  std::vector<pid_t> children_;  // the player thread's
  std::thread thread_;
};

struct Layout {
  const char* name;
  // Modules to load, in order; the microphone is "pellix_layout_mic", the output
  // "pellix_layout_out", the player plays into `play_into`.
  std::vector<const char*> modules;
  const char* play_into = "pellix_layout_out";
  std::optional<std::chrono::milliseconds> player_buffer;
  bool paplay_bursts = false;  // the bursts from players that come and go (PaplayBursts)
};

// A microphone made from the output's left channel alone; an output sink of `channels` (and
// `map`). Without remix=no the server mixes the channels the microphone does not take into it
// where it can (a 5.1 monitor's centre, which holds both sides), and the microphone then carries
// the output's own burst, beside the system's in the mix.
#define LAYOUT_OUT_MAP(channels, map)                                   \
  "module-null-sink sink_name=pellix_layout_out channels=" channels map \
  " sink_properties=device.description=LayoutOutput"
#define LAYOUT_OUT(channels) LAYOUT_OUT_MAP(channels, "")
#define LAYOUT_MIC_OF(monitor)                                           \
  "module-remap-source source_name=pellix_layout_mic master=" monitor    \
  " channels=1 master_channel_map=front-left channel_map=mono remix=no " \
  "source_properties=device.description=LayoutMicrophone"

inline const Layout kLayouts[] = {
    // Two mono sinks fed by one combined sink without remixing: the microphone a remap of the
    // one's monitor, the output the other.
    {"mono_sinks",
     {"module-null-sink sink_name=pellix_layout_feed channels=1 channel_map=front-left",
      "module-null-sink sink_name=pellix_layout_out channels=1 channel_map=front-right "
      "sink_properties=device.description=LayoutOutput",
      "module-remap-source source_name=pellix_layout_mic master=pellix_layout_feed.monitor "
      "source_properties=device.description=LayoutMicrophone",
      "module-combine-sink sink_name=pellix_layout_both slaves=pellix_layout_feed,"
      "pellix_layout_out channels=2 channel_map=front-left,front-right remix=no"},
     "pellix_layout_both",
     {}},
    // A stereo output, and as the microphone a remap of its own monitor.
    {"stereo_remap_of_monitor",
     {LAYOUT_OUT("2"), LAYOUT_MIC_OF("pellix_layout_out.monitor")},
     "pellix_layout_out",
     {}},
    // The same, the bursts from a `paplay` each beside a steady stream.
    {"stereo_remap_paplay_bursts",
     {LAYOUT_OUT("2"), LAYOUT_MIC_OF("pellix_layout_out.monitor")},
     "pellix_layout_out",
     {},
     true},
    {"stereo_remap_player_200ms",
     {LAYOUT_OUT("2"), LAYOUT_MIC_OF("pellix_layout_out.monitor")},
     "pellix_layout_out",
     200ms},
    // A 5.1 output (six channels alone are not one: the server's order for six is another).
    {"surround_51_sink",
     {LAYOUT_OUT_MAP("6",
                     " channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right"),
      LAYOUT_MIC_OF("pellix_layout_out.monitor")},
     "pellix_layout_out",
     {}},
    // A server-side sine (a stream that asks for no latency) plays into the output as well.
    {"stereo_with_module_sine",
     {LAYOUT_OUT("2"), LAYOUT_MIC_OF("pellix_layout_out.monitor"),
      "module-sine sink=pellix_layout_out frequency=300"},
     "pellix_layout_out",
     {}},
    // Two stereo sinks fed by one combined sink: the output the one, the microphone a remap of
    // the other's monitor.
    {"combine_sink",
     {LAYOUT_OUT("2"), "module-null-sink sink_name=pellix_layout_other channels=2",
      LAYOUT_MIC_OF("pellix_layout_other.monitor"),
      "module-combine-sink sink_name=pellix_layout_both "
      "slaves=pellix_layout_out,pellix_layout_other"},
     "pellix_layout_both",
     {}},
};
#undef LAYOUT_OUT
#undef LAYOUT_OUT_MAP
#undef LAYOUT_MIC_OF

// The offsets (ms) of a 16 kHz recording's system bursts after its microphone's.
inline std::vector<double> recorded_offsets(const std::vector<float>& out) {
  constexpr std::size_t kStride = 4;
  std::vector<double> mic_at, system_at;
  for (const auto s : burst_starts(burst_onsets(out, kMicBurst, kBurst, kStride), kStride))
    mic_at.push_back(static_cast<double>(s) / 16'000.0);
  for (const auto s : burst_starts(burst_onsets(out, kSystemBurst, kBurst, kStride), kStride))
    system_at.push_back(static_cast<double>(s) / 16'000.0);
  return pair_offsets(mic_at, system_at);
}

// The offsets (ms) of the system bursts after the microphone's where a plain reader pair put them.
inline std::vector<double> reader_offsets(const Heard& mic, const Heard& system) {
  return pair_offsets(mic.bursts(kMicBurst), system.bursts(kSystemBurst));
}

inline std::string fmt_ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, " %+.2f ms", ms);
  return text;
}

// The steps between successive bursts (seconds, in order) that are off one second by more than
// 1.25 ms, in ms beyond the second: where a timeline gained (positive) or lost time.
inline std::vector<double> odd_steps(const std::vector<double>& at) {
  std::vector<double> odd;
  for (std::size_t i = 1; i < at.size(); ++i) {
    const double beyond = (at[i] - at[i - 1] - 1.0) * 1e3;
    if (std::abs(beyond) > 1.25) odd.push_back(beyond);
  }
  return odd;
}

// Checks that each source's bursts in a 16 kHz recording of the layouts' signal follow one
// second apart, as the plain reader of the same source has them: a step of the recording's
// (silence put in, or time left out) is allowed only as one of the reader's own steps (the
// server's, within 5 ms), and prints both. Prints where the recording holds each source's
// steady tone from (the microphone's by its level, which the output's copy of it in a layout
// whose microphone is a remap of the output's monitor does not reach alone).
inline void expect_steps_as_readers(const char* layout, const std::vector<float>& out,
                                    const Heard& mic, const Heard& system) {
  constexpr std::size_t kStride = 4;
  const auto mic_at = presence(out, kMicTone, 0.7 * kSteady / 2);
  const auto system_at = presence(out, kSystemTone, 0.3 * kSteady / 4);
  std::printf(
      "%s: the recording holds the microphone's tone from %.1f ms, the system's from %.1f ms\n",
      layout, static_cast<double>(mic_at.first) / 16.0,
      static_cast<double>(system_at.first) / 16.0);
  for (const bool is_mic : {true, false}) {
    const double hz = is_mic ? kMicBurst : kSystemBurst;
    std::vector<double> recorded_at;
    for (const auto s : burst_starts(burst_onsets(out, hz, kBurst, kStride), kStride))
      recorded_at.push_back(static_cast<double>(s) / 16'000.0);
    const auto recorded = odd_steps(recorded_at);
    auto reader = odd_steps((is_mic ? mic : system).bursts(hz));
    std::string text;
    for (const double s : recorded) text += fmt_ms(s);
    std::string reader_text;
    for (const double s : reader) reader_text += fmt_ms(s);
    std::printf("%s: the %s's bursts off one second in the recording:%s; in the reader's:%s\n",
                layout, is_mic ? "microphone" : "system", text.empty() ? " none" : text.c_str(),
                reader_text.empty() ? " none" : reader_text.c_str());
    for (const double s : recorded) {
      const auto match = std::find_if(reader.begin(), reader.end(),
                                      [&](double r) { return std::abs(r - s) <= 5.0; });
      if (match == reader.end()) {
        ADD_FAILURE() << layout << ": the " << (is_mic ? "microphone" : "system")
                      << "'s bursts in the recording stepped by " << s
                      << " ms beyond a second, which its reader does not show";
      } else {
        reader.erase(match);
      }
    }
  }
}

// Checks that every pair of a recording of `seconds` lies within 20 ms of where the reader pair
// put the same pair, and prints both. The readers connect before the recording starts, so the
// recording's pair i is the readers' pair i + d for the d that lines the two sequences up best
// (the least mean distance): where the server itself moves one source by a processing cycle
// in the middle of a run (PipeWire's combined sinks did), the readers show the step at the same
// burst, and the recording is held to it there. A pair without a counterpart is held to the
// readers' median.
inline void expect_near_readers(const char* layout, const std::vector<double>& recorded,
                                const std::vector<double>& reference, double seconds) {
  ASSERT_GE(reference.size() + 3, static_cast<std::size_t>(seconds)) << "the readers' bursts";
  const double expected = median_of(reference);
  const auto [least, most] = std::minmax_element(recorded.begin(), recorded.end());
  const auto [ref_least, ref_most] = std::minmax_element(reference.begin(), reference.end());
  const auto counterpart = [&](long d, std::size_t i) -> std::optional<double> {
    const long j = static_cast<long>(i) + d;
    if (j < 0 || j >= static_cast<long>(reference.size())) return std::nullopt;
    return reference[static_cast<std::size_t>(j)];
  };
  long best = 0;
  double best_distance = 1e9;
  std::size_t best_overlap = 0;
  for (long d = -3; d < static_cast<long>(reference.size()); ++d) {
    double sum = 0;
    std::size_t overlap = 0;
    for (std::size_t i = 0; i < recorded.size(); ++i) {
      if (const auto r = counterpart(d, i)) {
        sum += std::abs(recorded[i] - *r);
        ++overlap;
      }
    }
    if (overlap * 2 < recorded.size()) continue;
    // The least mean distance (a step lined up counts in full); of equals, the most pairs.
    const double distance = sum / static_cast<double>(overlap);
    if (distance < best_distance - 0.5 ||
        (distance < best_distance + 0.5 && overlap > best_overlap)) {
      best_distance = std::min(best_distance, distance);
      best_overlap = overlap;
      best = d;
    }
  }
  std::printf(
      "%s: the recording's system bursts %.2f to %.2f ms after the microphone's (%zu pairs, "
      "median %.2f); the plain readers' %.2f to %.2f ms (%zu pairs, median %.2f); the "
      "recording's pair 0 is the readers' pair %ld\n",
      layout, recorded.empty() ? 0.0 : *least, recorded.empty() ? 0.0 : *most, recorded.size(),
      median_of(recorded), *ref_least, *ref_most, reference.size(), expected, best);
  EXPECT_GE(recorded.size() + 3, static_cast<std::size_t>(seconds)) << "the recording's bursts";
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_NEAR(recorded[i], counterpart(best, i).value_or(expected), 20.0)
        << layout << ": pair " << i;
  }
}

// Where each second of one source begins in a 16 kHz copy (its burst, seconds from the copy's
// start) and the number its tag tells (-1 where no tag stands out, -2 where the copy ends before
// the tag's place), in order.
struct Seconds {
  std::vector<double> at;
  std::vector<int> tag;
};
inline Seconds seconds_of(const std::vector<float>& x, bool mic) {
  constexpr std::size_t kStride = 4;
  Seconds s;
  const double hz = mic ? kMicBurst : kSystemBurst;
  for (const auto b : burst_starts(burst_onsets(x, hz, kBurst, kStride), kStride)) {
    // The tag lies 100 to 950 ms after its burst: 500 ms after a burst of the same stream, and
    // where a `paplay` plays the burst, up to 400 ms either way of that.
    const std::size_t from = b + 1'600, to = b + 15'200;
    int tag = -2;
    if (to <= x.size()) {
      double best = 0, next = 0;
      for (int k = 0; k < kTagPeriod; ++k) {
        const double l = goertzel(x.data() + from, to - from, tag_hz(mic ? 0 : 1, k), 16'000.0);
        if (l > best) {
          next = best;
          best = l;
          tag = k;
        } else {
          next = std::max(next, l);
        }
      }
      if (best < 3 * next) tag = -1;
    }
    s.at.push_back(static_cast<double>(b) / 16'000.0);
    s.tag.push_back(tag);
  }
  return s;
}

// What the second-by-second comparison of a recording with its readers found, for the report.
struct SecondsReport {
  // The microphone's and the system's worst 50 ms window of those where the recording or the
  // reader has the tone.
  double worst_db[2] = {0, 0};
  double worst_at[2] = {0, 0};        // where (seconds into the recording)
  int tag_faults = 0;                 // seconds out of order, twice or missing
  double start_gap = 0, end_gap = 0;  // the recording's first and last sample after the start
                                      // and before the stop, on the readers' clock (seconds)
};

// Checks a 16 kHz recording of the layouts' tagged signal against what the plain readers of the
// same two sources heard, `started` to `stopped` (monotonic seconds: before the start was asked
// for, and when the stop had returned), source by source:
// - its seconds in order: each burst's tag the one after the previous burst's (a second twice or
//   left out breaks it), unless the reader shows the same break;
// - lined up with the reader by its tags (the clock picks among the lineups kTagPeriod seconds
//   apart), its steady tone's level in every 50 ms window (25 ms apart) from 100 ms in to 100 ms
//   before the end as the reader's at the same time, where the reader heard it (from at most
//   half the recording in, to its end), each relative to its median: the tone present (at least
//   0.6) in the one and silent (under 0.35) in the other fails, with the second and the source.
//   A 100 ms hole covers a whole window; the output's copy of the microphone in a remap of its
//   monitor keeps a silent microphone's window at about 0.2;
// - its tone from within 100 ms of the recording's start to within 100 ms of its end;
// - no extra time: no longer than from the start to the stop, its first sample no earlier than
//   the start and its last no later than the stop, on the readers' clock, within 150 ms (the
//   reader dates a frame by its 100 ms read's return, at most one read and a little scheduling
//   late, never early).
// Prints what it found.
inline SecondsReport expect_seconds_as_readers(const char* layout, const std::vector<float>& out,
                                               const Heard& mic, const Heard& system,
                                               double started, double stopped) {
  SecondsReport report;
  constexpr std::size_t kWindow = 800, kHop = 400;
  const double length = static_cast<double>(out.size()) / 16'000.0;
  for (const bool is_mic : {true, false}) {
    const char* which = is_mic ? "microphone" : "system";
    const Heard& heard = is_mic ? mic : system;
    const auto rec = seconds_of(out, is_mic);
    const auto ref = seconds_of(heard.x, is_mic);
    if (rec.at.size() < 2 || ref.at.size() < 2) {
      ADD_FAILURE() << layout << ": too few " << which << " bursts (" << rec.at.size()
                    << " recorded, " << ref.at.size() << " read)";
      continue;
    }
    // The reader's own breaks in the order of the tags, which the recording may share.
    std::vector<std::pair<int, int>> reader_breaks;
    for (std::size_t j = 1; j < ref.tag.size(); ++j) {
      if (ref.tag[j] != (ref.tag[j - 1] + 1) % kTagPeriod)
        reader_breaks.emplace_back(ref.tag[j - 1], ref.tag[j]);
    }
    int faults = 0;
    for (std::size_t j = 0; j < rec.tag.size(); ++j) {
      if (rec.tag[j] == -2) continue;
      if (rec.tag[j] < 0) {
        ++faults;
        ADD_FAILURE() << layout << ": the " << which << "'s second from " << rec.at[j]
                      << " s has no tag";
        continue;
      }
      if (j == 0 || rec.tag[j - 1] < 0 || rec.tag[j] == (rec.tag[j - 1] + 1) % kTagPeriod) continue;
      const auto shared = std::find(reader_breaks.begin(), reader_breaks.end(),
                                    std::pair{rec.tag[j - 1], rec.tag[j]});
      if (shared != reader_breaks.end()) {
        reader_breaks.erase(shared);
        continue;
      }
      ++faults;
      ADD_FAILURE() << layout << ": the " << which << "'s second from " << rec.at[j] << " s is "
                    << (rec.tag[j] == rec.tag[j - 1] ? "the previous one again"
                                                     : "not the one after the previous")
                    << " (tag " << rec.tag[j] << " after " << rec.tag[j - 1] << ")";
    }
    // The lineup: the recording's burst j is the reader's j + d.
    long best = 0;
    double best_score = -1e9;
    double origin = 0;  // the recording's first sample on the readers' clock
    for (long d = -static_cast<long>(rec.at.size()) + 1; d < static_cast<long>(ref.at.size());
         ++d) {
      std::vector<double> offsets;
      int same = 0, overlap = 0;
      for (std::size_t j = 0; j < rec.at.size(); ++j) {
        const long k = static_cast<long>(j) + d;
        if (k < 0 || k >= static_cast<long>(ref.at.size())) continue;
        ++overlap;
        if (rec.tag[j] >= 0 && rec.tag[j] == ref.tag[static_cast<std::size_t>(k)]) ++same;
        offsets.push_back(heard.origin + ref.at[static_cast<std::size_t>(k)] - rec.at[j]);
      }
      if (overlap * 2 < static_cast<int>(rec.at.size())) continue;
      const double at = median_of(offsets);
      // Most tags alike first; of those, the lineup nearest the start.
      const double score = same - std::min(std::abs(at - started), 5.0) / 10.0;
      if (score > best_score) {
        best_score = score;
        best = d;
        origin = at;
      }
    }
    report.tag_faults += faults;
    if (is_mic) {
      report.start_gap = origin - started;
      report.end_gap = stopped - (origin + length);
    }
    // The steady tone's level, window by window, against the reader's where it heard the same
    // time (a reader may begin to hear its source after the recording has).
    const double hz = is_mic ? kMicTone : kSystemTone;
    std::vector<double> recorded, read, at;
    std::vector<bool> heard_there;
    for (std::size_t a = 0; a + kWindow <= out.size(); a += kHop) {
      const double t = origin + static_cast<double>(a) / 16'000.0 - heard.origin;
      const long b = std::lround(t * 16'000.0);
      const bool covered = b >= 0 && static_cast<std::size_t>(b) + kWindow <= heard.x.size();
      recorded.push_back(goertzel(out.data() + a, kWindow, hz, 16'000.0));
      read.push_back(covered ? goertzel(heard.x.data() + b, kWindow, hz, 16'000.0) : 0.0);
      heard_there.push_back(covered);
      at.push_back(static_cast<double>(a) / 16'000.0);
    }
    std::vector<double> read_covered;
    std::optional<double> heard_from, heard_to;
    for (std::size_t w = 0; w < read.size(); ++w) {
      if (!heard_there[w]) continue;
      read_covered.push_back(read[w]);
      if (!heard_from) heard_from = at[w];
      heard_to = at[w] + kWindow / 16'000.0;
    }
    if (!heard_to || *heard_to < length - 0.1 || *heard_from > length / 2) {
      ADD_FAILURE() << layout << ": the " << which << "'s reader heard " << heard_from.value_or(-1)
                    << " to " << heard_to.value_or(-1) << " s of the recording's " << length
                    << " s (lined up at its burst " << best << ")";
    }
    const double rec_gain = std::max(median_of(recorded), 1e-6);
    const double ref_gain = std::max(median_of(read_covered), 1e-6);
    std::optional<double> first, last;
    int last_failed_second = -1;
    for (std::size_t w = 0; w < recorded.size(); ++w) {
      const double r = recorded[w] / rec_gain, q = read[w] / ref_gain;
      if (r >= 0.6) {
        if (!first) first = at[w];
        last = at[w] + kWindow / 16'000.0;
      }
      // The first and the last 100 ms are the start's and the stop's (checked below).
      if (!heard_there[w] || at[w] < 0.1 || at[w] + kWindow / 16'000.0 > length - 0.1) continue;
      const double db = 20 * std::log10(std::max(r, 1e-3) / std::max(q, 1e-3));
      const int i = is_mic ? 0 : 1;
      if (std::max(r, q) >= 0.6 && std::abs(db) > std::abs(report.worst_db[i])) {
        report.worst_db[i] = db;
        report.worst_at[i] = at[w];
      }
      const bool mismatch = (q >= 0.6 && r < 0.35) || (q < 0.35 && r >= 0.6);
      const int second = static_cast<int>(at[w]);
      if (mismatch && second != last_failed_second) {
        last_failed_second = second;
        ADD_FAILURE() << layout << ": second " << second << " (" << at[w] << " s): the " << which
                      << "'s tone at " << r << " of its median in the recording, at " << q
                      << " in the reader";
      }
    }
    EXPECT_TRUE(first && *first <= 0.1)
        << layout << ": the " << which << "'s tone from " << first.value_or(-1) << " s";
    EXPECT_TRUE(last && *last >= length - 0.1)
        << layout << ": the " << which << "'s tone to " << last.value_or(-1) << " s of " << length;
    std::printf(
        "%s: the %s's %zu seconds (tags %s), lined up at the reader's burst %ld; its tone from "
        "%.3f to %.3f s of %.3f s, the worst 50 ms window %+.1f dB against the reader at %.2f s "
        "(the reader heard it from %.3f s)\n",
        layout, which, rec.at.size(), faults ? "out of order" : "in order", best,
        first.value_or(-1), last.value_or(-1), length, report.worst_db[is_mic ? 0 : 1],
        report.worst_at[is_mic ? 0 : 1], heard_from.value_or(-1));
  }
  std::printf(
      "%s: the recording (%.3f s) begins %.3f s after the start was asked for and ends %.3f s "
      "before the stop returned, on the readers' clock\n",
      layout, length, report.start_gap, report.end_gap);
  EXPECT_GE(report.start_gap, -0.15) << layout << ": audio from before the start";
  EXPECT_GE(report.end_gap, -0.15) << layout << ": audio from after the stop";
  EXPECT_LE(length, stopped - started + 0.15)
      << layout << ": more audio than the readers' span from the start to the stop";
  return report;
}

}  // namespace pellix_test::layouts
