// Signals for recordings over the private PulseAudio daemon (scripts/lib/services.sh), and the
// measures taken of what came out at 16 kHz: players at the server's default latency, a tone's
// level, and the burst rig, where one player feeds a microphone and an output at the same
// instant (steady tones on each, a burst of each source's own pitch every second), with the
// checks that the bursts landed together and the tones ran from the start to the stop.
#pragma once

#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace pellix_test::bursts {

inline constexpr std::uint32_t kRate = 48'000;

// A pa_simple stream of float samples at 48 kHz; record streams read in fragments of `buffer`
// (10 ms by default), playback streams use the client library's default latency (250 ms, of
// which the server holds about 145 ms of the player's audio ahead) or `buffer` (of which it
// holds about half).
inline pa_simple* connect_simple(pa_stream_direction_t dir, const char* device, std::string& error,
                                 std::uint8_t channels = 1,
                                 std::optional<std::chrono::milliseconds> buffer = {}) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, channels};
  constexpr auto kDefault = static_cast<std::uint32_t>(-1);
  const auto bytes = [&](std::chrono::milliseconds length) {
    return static_cast<std::uint32_t>(length.count() * kRate / 1'000 * channels * sizeof(float));
  };
  pa_buffer_attr record{kDefault, kDefault, kDefault, kDefault,
                        bytes(buffer.value_or(std::chrono::milliseconds(10)))};
  pa_buffer_attr playback{kDefault, kDefault, kDefault, kDefault, kDefault};
  if (buffer) playback.tlength = bytes(*buffer);
  const pa_buffer_attr* attr = dir == PA_STREAM_RECORD ? &record : (buffer ? &playback : nullptr);
  int err = 0;
  auto* s = pa_simple_new(nullptr, "pellix-pipeline-test", dir, device, "test", &spec, nullptr,
                          attr, &err);
  if (!s) error = pa_strerror(err);
  return s;
}

// Plays a signal (a sine by default) into a sink until stopped, at the client library's default
// latency or at `buffer` (connect_simple). `signal(n, channel)` is the n-th frame's
// sample of a channel. A player that does not write for longer than the server holds (its
// thread not run, under load) underruns: the sink plays silence for it, then rewinds to play
// what comes late, and a recording of the sink's monitor holds a stretch of silence or a jump
// in the signal there.
class Tone {
 public:
  Tone(const char* sink, double hz, float amplitude,
       std::optional<std::chrono::milliseconds> buffer = {})
      : Tone(
            sink,
            [hz, amplitude](std::uint64_t n) {
              return amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz *
                                                             static_cast<double>(n) / kRate));
            },
            buffer) {}
  Tone(const char* sink, std::function<float(std::uint64_t)> signal,
       std::optional<std::chrono::milliseconds> buffer = {})
      : Tone(
            sink, 1, [signal = std::move(signal)](std::uint64_t n, int) { return signal(n); },
            buffer) {}
  Tone(const char* sink, std::uint8_t channels, std::function<float(std::uint64_t, int)> signal,
       std::optional<std::chrono::milliseconds> buffer = {}) {
    std::string error;
    pa_ = connect_simple(PA_STREAM_PLAYBACK, sink, error, channels, buffer);
    if (!pa_) return;
    thread_ = std::thread([this, channels, signal = std::move(signal)] {
      std::vector<float> block(480u * channels);
      std::uint64_t n = 0;
      while (!quit_) {
        for (std::size_t i = 0; i < block.size(); i += channels, ++n) {
          for (int c = 0; c < channels; ++c) block[i + static_cast<std::size_t>(c)] = signal(n, c);
        }
        if (pa_simple_write(pa_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
      }
    });
  }
  ~Tone() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }
  Tone(const Tone&) = delete;
  Tone& operator=(const Tone&) = delete;
  bool ok() const { return pa_ != nullptr; }

 private:
  pa_simple* pa_ = nullptr;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Reads a source as `parecord` does (the server's default fragments, no latency asked for, so
// that it leaves the sink's render-ahead as it is) until stopped; its audio at 16 kHz. It
// connects as pa_simple does, on a threaded main loop of its own, so that a stop ends it
// whether or not the source delivers (a combined sink's monitor gives nothing while nothing
// plays into it, where a blocking read would never return).
class PlainReader {
 public:
  explicit PlainReader(const std::string& source) : loop_(pa_threaded_mainloop_new()) {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "pellix-reference");
    pa_context_set_state_callback(context_, &PlainReader::wake, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0 &&
        pa_threaded_mainloop_start(loop_) >= 0) {
      started_ = true;
      while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
             pa_context_get_state(context_) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop_);
    }
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
      stream_ = pa_stream_new(context_, "reference", &spec, nullptr);
      pa_stream_set_state_callback(stream_, &PlainReader::wake, this);
      pa_stream_set_read_callback(stream_, &PlainReader::on_read, this);
      const auto flags = static_cast<pa_stream_flags_t>(
          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
      if (pa_stream_connect_record(stream_, source.c_str(), nullptr, flags) >= 0) {
        while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
               pa_stream_get_state(stream_) != PA_STREAM_READY)
          pa_threaded_mainloop_wait(loop_);
      }
      ok_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
    }
    pa_threaded_mainloop_unlock(loop_);
  }
  ~PlainReader() { stop(); }
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;
  bool ok() const { return ok_; }
  // How many samples (at 16 kHz) it has read so far.
  std::size_t delivered() const { return delivered_; }
  // When sample `at` (16 kHz) was captured at the latest, on the monotonic clock: a sample came
  // no later than the read that brought it, and the samples after it followed at the rate, so
  // each read of the second after it bounds it by its arrival less what came between; the
  // least of those. A source that stands still while nothing plays into it (a combined sink's
  // monitor) leaves its positions no clock of their own, and the server's timing of such a
  // stream places its first audio after the stand-still seconds early (as long as it stood):
  // arrival is what places the reader's audio beside another reader's. None past the last
  // read. Read after stop().
  std::optional<std::chrono::steady_clock::time_point> captured_by(std::size_t at) const {
    std::optional<std::chrono::steady_clock::time_point> bound;
    auto read = std::upper_bound(reads_.begin(), reads_.end(), at,
                                 [](std::size_t n, const Read& r) { return n < r.end; });
    for (; read != reads_.end() && read->end <= at + 16'000; ++read) {
      const auto t =
          read->arrived - std::chrono::microseconds((read->end - at) * 1'000'000 / 16'000);
      if (!bound || t < *bound) bound = t;
    }
    return bound;
  }
  const std::vector<float>& stop() {
    if (!loop_) return samples_;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (started_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    stream_ = nullptr;
    context_ = nullptr;
    return samples_;
  }

 private:
  static void wake(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PlainReader*>(self)->loop_, 0);
  }
  static void wake(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PlainReader*>(self)->loop_, 0);
  }
  // To 16 kHz by the mean of each three frames; a hole in the stream is skipped, as pa_simple
  // skips it.
  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* reader = static_cast<PlainReader*>(self);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) >= 0 &&
           bytes > 0) {
      if (data) {
        const auto* frames = static_cast<const float*>(data);
        for (std::size_t i = 0; i < bytes / sizeof(float); ++i) {
          reader->sum_ += frames[i];
          if (++reader->summed_ == 3) {
            reader->samples_.push_back(reader->sum_ / 3);
            reader->delivered_ = reader->samples_.size();
            reader->sum_ = 0;
            reader->summed_ = 0;
          }
        }
      }
      pa_stream_drop(stream);
    }
    reader->reads_.push_back({reader->samples_.size(), std::chrono::steady_clock::now()});
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false, ok_ = false;
  float sum_ = 0;
  int summed_ = 0;
  std::vector<float> samples_;
  std::atomic<std::size_t> delivered_{0};
  // Each read: how many samples had come by its end, and when it came.
  struct Read {
    std::size_t end;
    std::chrono::steady_clock::time_point arrived;
  };
  std::vector<Read> reads_;
};

// The amplitude of the `hz` component of `x` sampled at `rate`.
inline double goertzel(const float* x, std::size_t n, double hz, double rate) {
  const double w = 2 * std::numbers::pi * std::round(static_cast<double>(n) * hz / rate) /
                   static_cast<double>(n);
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = x[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// Milliseconds of a tone of `hz` (a whole number of cycles in 10 ms) missing from a 16 kHz
// recording, from sample `from` on: the 10 ms windows, between the first and the last that hold
// it, whose level of it is under a third of the upper quartile's. (Not the median's: a reader
// of a device that holds the tone for half its time or less has a median of silence, and its
// noise then counted as the tone.)
struct Missing {
  int total_ms = 0;
  int longest_ms = 0;
  int first_ms = 0, end_ms = 0;  // where the tone's first window begins and its last one ends
};
inline Missing missing_tone(const std::vector<float>& x, std::size_t from, double hz) {
  constexpr std::size_t kWindow = 160;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kWindow <= x.size(); at += kWindow)
    levels.push_back(goertzel(x.data() + at, kWindow, hz, 16'000.0));
  if (levels.empty()) return {};
  auto sorted = levels;
  const auto quartile = sorted.size() * 3 / 4;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(quartile), sorted.end());
  const double floor = sorted[quartile] / 3;
  const auto skipped = static_cast<long>(std::min(from / kWindow, levels.size()));
  const auto first =
      std::find_if(levels.begin() + skipped, levels.end(), [&](double l) { return l >= floor; });
  const auto last =
      std::find_if(levels.rbegin(), levels.rend(), [&](double l) { return l >= floor; });
  Missing m;
  m.first_ms = 10 * static_cast<int>(first - levels.begin());
  m.end_ms = 10 * static_cast<int>(last.base() - levels.begin());
  if (first >= last.base()) {  // no tone at all from `from` on: all of it is missing
    m.total_ms = m.longest_ms = 10 * static_cast<int>(levels.end() - (levels.begin() + skipped));
    return m;
  }
  int run = 0;
  for (auto it = first; it != last.base(); ++it) {
    run = *it < floor ? run + 10 : 0;
    if (*it < floor) m.total_ms += 10;
    m.longest_ms = std::max(m.longest_ms, run);
  }
  return m;
}

// What `pactl args` prints (nothing when it fails).
inline std::string pactl_output(const std::string& args) {
  std::string out;
  if (FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Whether some recording stream of the private server captures `source`.
inline bool capturing_from(const std::string& source) {
  std::string index;
  std::istringstream sources(pactl_output("list sources short"));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream fields(line);
    std::string id, name;
    fields >> id >> name;
    if (name == source) index = id;
  }
  if (index.empty()) return false;
  std::istringstream outputs(pactl_output("list source-outputs short"));
  for (std::string line; std::getline(outputs, line);) {
    std::istringstream fields(line);
    std::string id, from;
    fields >> id >> from;
    if (from == index) return true;
  }
  return false;
}

// Links an output port to an input port under PipeWire (`pw-link`), waiting for the server to
// have made the ports; the link goes with either node.
inline bool link_ports(const std::string& out, const std::string& in) {
  return pellix_test::eventually(
      [&] { return std::system(("pw-link " + out + " " + in + " >/dev/null 2>&1").c_str()) == 0; });
}

// Server modules loaded for a test, unloaded (last first) when it goes.
struct Modules {
  std::vector<std::string> ids;
  bool load(const std::string& args) {
    const auto out = pactl_output("load-module " + args);
    if (out.empty()) return false;
    ids.push_back(out.substr(0, out.find('\n')));
    return true;
  }
  Modules() = default;
  Modules(const Modules&) = delete;
  Modules& operator=(const Modules&) = delete;
  ~Modules() {
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
      (void)std::system(("pactl unload-module " + *it + " >/dev/null 2>&1").c_str());
  }
};

// How far ahead of the playing a sink has rendered (its latency as the server lists it), in ms;
// none when the server does not list the sink.
inline std::optional<double> rendered_ahead_ms(const std::string& sink) {
  std::istringstream sinks(pactl_output("list sinks"));
  bool in_sink = false;
  for (std::string line; std::getline(sinks, line);) {
    if (line.find("Name: ") != std::string::npos) in_sink = line.ends_with("Name: " + sink);
    const auto at = line.find("Latency: ");
    if (in_sink && at != std::string::npos) return std::atof(line.c_str() + at + 9) / 1'000.0;
  }
  return std::nullopt;
}

// Whether the private server is PipeWire's PulseAudio server.
inline bool on_pipewire() { return pactl_output("info").find("on PipeWire") != std::string::npos; }

// The burst rig's devices: a microphone fed by the feed sink's monitor (named
// "BurstMicrophone"), an output ("BurstSpeakers"), and the combined sink that feeds both.
// Under PulseAudio the microphone is a source remapped from the monitor. Under PipeWire, which
// runs a remapped source as a loopback of two streams, it is a source node of its own as
// PipeWire presents a sound card's microphone (a null-audio node of class
// Audio/Source/Virtual), fed by a direct link from the monitor's port (load_pipewire_mic).
inline constexpr const char* kBurstMic = "pellix_burst_mic";
inline constexpr const char* kBurstSpeakers = "pellix_burst_speakers";
inline constexpr const char* kBurstBoth = "pellix_burst_both";
inline constexpr double kMicTone = 440.0, kSystemTone = 700.0;
inline constexpr double kMicBurst = 2'000.0, kSystemBurst = 3'200.0;
inline constexpr std::size_t kBurst = 640;  // 40 ms at 16 kHz
inline constexpr double kSteady = 0.2;      // each steady tone's amplitude

// The burst rig's microphone under PipeWire. Links join the rig's nodes into one graph, which
// one node drives, and a driver hands on what reached its input ports one processing cycle
// later (a stereo recording of the microphone and the output's monitor in one stream, made
// inside the server, held the microphone's bursts 2,048 frames, 42.67 ms, behind the output's
// with the microphone driving; the server reports no latency for it). A sound card's
// microphone takes nothing from the graph, so that cycle is the rig's: the rig's driver is a
// sink of its own that nothing reads (with the driver priority WirePlumber gives an analog
// capture device), fed from the output's monitor only to join the graph.
inline bool load_pipewire_mic(Modules& modules) {
  return modules.load(
             "module-null-sink sink_name=pellix_burst_mic media.class=Audio/Source/Virtual "
             "channels=1 channel_map=front-left "
             "sink_properties=device.description=BurstMicrophone") &&
         link_ports("pellix_burst_feed:monitor_FL", "pellix_burst_mic:input_FL") &&
         modules.load(
             "module-null-sink sink_name=pellix_burst_clock channels=1 channel_map=front-left "
             "sink_properties='device.description=BurstClock priority.driver=2009'") &&
         link_ports("pellix_burst_speakers:monitor_FR", "pellix_burst_clock:playback_FL");
}

// Loads the rig's modules into `modules`; false when the server refused one.
inline bool load_burst_rig(Modules& modules) {
  const bool pipewire = on_pipewire();
  return modules.load(
             "module-null-sink sink_name=pellix_burst_feed channels=1 channel_map=front-left "
             "sink_properties=device.description=BurstFeed") &&
         modules.load(
             "module-null-sink sink_name=pellix_burst_speakers channels=1 "
             "channel_map=front-right sink_properties=device.description=BurstSpeakers") &&
         (pipewire ? load_pipewire_mic(modules)
                   : modules.load("module-remap-source source_name=pellix_burst_mic "
                                  "master=pellix_burst_feed.monitor "
                                  "source_properties=device.description=BurstMicrophone")) &&
         modules.load(
             "module-combine-sink sink_name=pellix_burst_both slaves=pellix_burst_feed,"
             "pellix_burst_speakers channels=2 channel_map=front-left,front-right remix=no "
             "sink_properties=device.description=BurstBoth");
}

// The rig's player signal: its left channel reaches only the microphone's feed, its right
// channel only the output, at the same instant. Each channel holds its own steady tone and,
// every second, a burst of its own pitch at the same frame.
inline float burst_signal(std::uint64_t n, int channel) {
  const double t = static_cast<double>(n) / kRate;
  const double steady =
      kSteady * std::sin(2 * std::numbers::pi * (channel ? kSystemTone : kMicTone) * t);
  const std::uint64_t into = n % kRate;  // frames into the second
  double burst = 0;
  if (into < kBurst * 3) {
    const double u = static_cast<double>(into) / static_cast<double>(kBurst * 3);
    burst = 0.6 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * u)) *
            std::sin(2 * std::numbers::pi * (channel ? kSystemBurst : kMicBurst) *
                     static_cast<double>(into) / kRate);
  }
  return static_cast<float>(steady + burst);
}

// How strongly a Hann-windowed burst of `hz` lasting `length` samples begins at each
// `stride`-th sample of `x` (16 kHz): the windowed tone's correlation with the signal, as the
// amplitude of an aligned burst. Other tones more than a few tens of hertz away leave it flat.
inline std::vector<double> burst_onsets(const std::vector<float>& x, double hz, std::size_t length,
                                        std::size_t stride) {
  std::vector<double> w(length), c(length), s(length);
  double norm = 0;
  for (std::size_t n = 0; n < length; ++n) {
    w[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                static_cast<double>(length));
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(n) / 16'000.0;
    c[n] = w[n] * std::cos(phase);
    s[n] = w[n] * std::sin(phase);
    norm += w[n] * w[n];
  }
  std::vector<double> out;
  for (std::size_t k = 0; k + length <= x.size(); k += stride) {
    double re = 0, im = 0;
    for (std::size_t n = 0; n < length; ++n) {
      re += x[k + n] * c[n];
      im += x[k + n] * s[n];
    }
    out.push_back(2 * std::sqrt(re * re + im * im) / norm);
  }
  return out;
}

// The sample positions where bursts begin: the peak of each run of `onsets` above half of the
// strongest one.
inline std::vector<std::size_t> burst_starts(const std::vector<double>& onsets,
                                             std::size_t stride) {
  const double top = onsets.empty() ? 0 : *std::max_element(onsets.begin(), onsets.end());
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < onsets.size();) {
    if (onsets[i] < top / 2) {
      ++i;
      continue;
    }
    std::size_t best = i;
    for (; i < onsets.size() && onsets[i] >= top / 2; ++i) {
      if (onsets[i] > onsets[best]) best = i;
    }
    starts.push_back(best * stride);
  }
  return starts;
}

// The first and last 10 ms step at which a tone of `hz` holds at least `level` in the 20 ms
// from there, and whether it holds it in every 200 ms window between.
struct Presence {
  std::size_t first = 0, last = 0;
  std::vector<std::size_t> missing;  // 200 ms windows (their start) without the tone
};
inline Presence presence(const std::vector<float>& x, double hz, double level) {
  Presence p;
  bool seen = false;
  for (std::size_t at = 0; at + 320 <= x.size(); at += 160) {
    if (goertzel(x.data() + at, 320, hz, 16'000.0) < level) continue;
    if (!seen) p.first = at;
    seen = true;
    p.last = at;
  }
  for (std::size_t at = p.first; at + 3'200 <= x.size(); at += 3'200) {
    if (goertzel(x.data() + at, 3'200, hz, 16'000.0) < level) p.missing.push_back(at);
  }
  return p;
}

// Checks a recording of the rig (16 kHz, the microphone mixed at 0.7 and the system at 0.3):
// each second's bursts found in both sources, each microphone burst paired with the system's
// within `aligned` samples, each source's bursts one second apart. Prints the offsets.
inline void expect_bursts_aligned(const std::vector<float>& out, long aligned) {
  constexpr std::size_t kStride = 4;
  const auto mic_bursts = burst_starts(burst_onsets(out, kMicBurst, kBurst, kStride), kStride);
  const auto system_bursts =
      burst_starts(burst_onsets(out, kSystemBurst, kBurst, kStride), kStride);
  const std::size_t seconds = out.size() / 16'000;
  EXPECT_GE(mic_bursts.size() + 1, seconds) << "microphone bursts found";
  EXPECT_GE(system_bursts.size() + 1, seconds) << "system bursts found";
  int paired = 0;
  long least = 1'000'000, most = -1'000'000;
  for (const auto m : mic_bursts) {
    long nearest = 1'000'000;
    for (const auto s : system_bursts) {
      const long d = static_cast<long>(s) - static_cast<long>(m);
      if (std::abs(d) < std::abs(nearest)) nearest = d;
    }
    if (std::abs(nearest) > 8'000) continue;  // its partner fell outside the recording
    ++paired;
    least = std::min(least, nearest);
    most = std::max(most, nearest);
    EXPECT_LE(std::abs(nearest), aligned)
        << "the system's burst at " << m + nearest << " against the microphone's at " << m << ": "
        << static_cast<double>(nearest) / 16.0 << " ms apart";
  }
  EXPECT_GE(paired + 1, static_cast<int>(seconds));
  std::printf(
      "%zu s: %zu microphone and %zu system bursts, %d paired, the system's %.2f to %.2f ms "
      "after the microphone's\n",
      seconds, mic_bursts.size(), system_bursts.size(), paired, static_cast<double>(least) / 16.0,
      static_cast<double>(most) / 16.0);
  // Each source's bursts one second apart: a source whose timeline gained or lost time (a
  // gap inserted where nothing was lost, a stretch dropped) shows as a longer or shorter step.
  for (const auto* bursts : {&mic_bursts, &system_bursts}) {
    const char* which = bursts == &mic_bursts ? "microphone" : "system";
    for (std::size_t i = 1; i < bursts->size(); ++i) {
      const auto step = static_cast<long>((*bursts)[i] - (*bursts)[i - 1]);
      EXPECT_NEAR(step, 16'000, 20)
          << "the " << which << "'s burst " << i << " at " << (*bursts)[i];
    }
  }
}

// Checks that both steady tones of a recording of the rig run from their start (the system's
// at most `system_after` samples after the microphone's, the microphone's at most `mic_after`
// after the system's) to the stop, with no 200 ms window missing either. Half of each level in
// the mix counts as present. Prints where each ran.
inline void expect_tones_throughout(const std::vector<float>& out, long system_after,
                                    long mic_after) {
  const auto mic_at = presence(out, kMicTone, 0.7 * kSteady / 2);
  const auto system_at = presence(out, kSystemTone, 0.3 * kSteady / 2);
  std::printf(
      "the microphone's tone from %.1f ms to %.1f ms, the system's from %.1f to %.1f ms, "
      "of %.1f ms\n",
      static_cast<double>(mic_at.first) / 16.0, static_cast<double>(mic_at.last) / 16.0,
      static_cast<double>(system_at.first) / 16.0, static_cast<double>(system_at.last) / 16.0,
      static_cast<double>(out.size()) / 16.0);
  EXPECT_LE(static_cast<long>(system_at.first) - static_cast<long>(mic_at.first), system_after)
      << "the microphone from " << mic_at.first << ", the system from " << system_at.first;
  EXPECT_LE(static_cast<long>(mic_at.first) - static_cast<long>(system_at.first), mic_after)
      << "the system from " << system_at.first << ", the microphone from " << mic_at.first;
  for (const auto* p : {&mic_at, &system_at}) {
    const char* which = p == &mic_at ? "microphone" : "system";
    EXPECT_GE(p->last + 320 + 1'600, out.size())
        << "the " << which << " ends at " << p->last << " of " << out.size();
    for (const auto at : p->missing) ADD_FAILURE() << "the " << which << " is missing at " << at;
  }
}

}  // namespace pellix_test::bursts
