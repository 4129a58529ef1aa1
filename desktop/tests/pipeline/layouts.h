// Layouts of sound devices that users' machines have, for recordings of the burst rig's signal
// (bursts.h: each source's own tone and burst, one on each channel of one player, at the same
// frame), and a plain reader of a source, which places what it reads by when it reached it (the
// last frame of a read at the read's return), as parecord's files of the same sources would line
// up. A recording's bursts are compared with where a pair of such readers puts them, in the same
// run.
#pragma once

#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bursts.h"

namespace pellix_test::layouts {

using namespace std::chrono_literals;
using namespace pellix_test::bursts;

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
  // The seconds (on the monotonic clock) at which bursts of `hz` begin in what it read.
  std::vector<double> bursts(double hz) {
    std::lock_guard lock(mutex_);
    if (!first_at_) return {};
    // To 16 kHz by the mean of each three frames (the bursts are far below its band's edge).
    std::vector<float> x(samples_.size() / 3);
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = (samples_[3 * i] + samples_[3 * i + 1] + samples_[3 * i + 2]) / 3.0f;
    constexpr std::size_t kStride = 4;
    std::vector<double> at;
    const double origin = std::chrono::duration<double>(first_at_->time_since_epoch()).count();
    for (const auto s : burst_starts(burst_onsets(x, hz, kBurst, kStride), kStride))
      at.push_back(origin + static_cast<double>(s) / 16'000.0);
    return at;
  }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> quit_{false};
  std::mutex mutex_;
  std::vector<float> samples_;
  std::optional<std::chrono::steady_clock::time_point> first_at_;
  std::thread thread_;
};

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

struct Layout {
  const char* name;
  // Modules to load, in order; the microphone is "pellix_layout_mic", the output
  // "pellix_layout_out", the player plays into `play_into`.
  std::vector<const char*> modules;
  const char* play_into = "pellix_layout_out";
  std::optional<std::chrono::milliseconds> player_buffer;
};

// A microphone made from the output's left channel; an output sink of `channels`.
#define LAYOUT_OUT(channels)                                        \
  "module-null-sink sink_name=pellix_layout_out channels=" channels \
  " sink_properties=device.description=LayoutOutput"
#define LAYOUT_MIC_OF(monitor)                                        \
  "module-remap-source source_name=pellix_layout_mic master=" monitor \
  " channels=1 master_channel_map=front-left channel_map=mono "       \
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
    {"stereo_remap_player_200ms",
     {LAYOUT_OUT("2"), LAYOUT_MIC_OF("pellix_layout_out.monitor")},
     "pellix_layout_out",
     200ms},
    {"surround_51_sink",
     {LAYOUT_OUT("6"), LAYOUT_MIC_OF("pellix_layout_out.monitor")},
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
inline std::vector<double> reader_offsets(PlainReader& mic, PlainReader& system) {
  return pair_offsets(mic.bursts(kMicBurst), system.bursts(kSystemBurst));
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

}  // namespace pellix_test::layouts
