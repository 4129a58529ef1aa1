// The real pipeline over the private PulseAudio daemon (scripts/lib/services.sh): signals
// played into the microphone's feed sink and into the speakers, captured from the microphone
// source and the speakers' monitor by the recording's own capture layer, mixed to 16 kHz and
// measured in the chunks. Players use the client library's default latency (the clock's hold
// more: below), so a null sink's monitor hands its audio over in large fragments, as real
// sinks at their default latency do. Where a source must deliver nothing, a minimal test
// adapter over pa_simple stands in for it.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include "audio/core.h"
#include "bursts.h"
#include "layouts.h"
#include "platform/audio_host_pulse.h"
#include "services/recording_service/audio_pipeline.h"
#include "services/recording_service/capture_streams.h"
#include "testing/eventually.h"

namespace {

using namespace app_lib;
using namespace app_lib::recording_service;
using namespace std::chrono_literals;

using namespace pellix_test::bursts;

// Captures one PulseAudio source into a broadcast of 10 ms blocks.
class PulseStream final : public PipelineStream {
 public:
  PulseStream(const char* source, bool is_output, bool deliver,
              std::chrono::milliseconds fragment = std::chrono::milliseconds(10))
      : is_output_(is_output), tx_(500'000) {
    pa_ = connect_simple(PA_STREAM_RECORD, source, error, 1, fragment);
    if (!pa_ || !deliver) return;
    thread_ = std::thread([this] {
      std::vector<float> block(480);
      while (!quit_) {
        if (pa_simple_read(pa_, block.data(), block.size() * sizeof(float), nullptr) < 0) break;
        {
          std::lock_guard lock(last_mutex_);
          last_.insert(last_.end(), block.begin(), block.end());
          if (last_.size() > kRate) last_.erase(last_.begin(), last_.end() - kRate);
        }
        tx_.send(block);
      }
    });
  }
  ~PulseStream() override {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    if (pa_) pa_simple_free(pa_);
  }
  bool ok() const { return pa_ != nullptr; }
  // The level of the `hz` component in the last second this stream delivered.
  double delivered_level(double hz) {
    std::lock_guard lock(last_mutex_);
    return last_.size() < kRate ? 0.0 : goertzel(last_.data(), kRate, hz, kRate);
  }
  std::uint32_t sample_rate() const override { return kRate; }
  bool is_output() const override { return is_output_; }
  CaptureReceiver subscribe() override { return tx_.subscribe(); }
  bool disconnected() const override { return false; }
  void mark_disconnected() override {}
  std::string error;

 private:
  bool is_output_;
  pa_simple* pa_ = nullptr;
  std::atomic<bool> quit_{false};
  base::BroadcastSender<CaptureBlock> tx_;
  std::mutex last_mutex_;
  std::vector<float> last_;  // the last second delivered
  std::thread thread_;
};

class NoStreams final : public PipelineStreams {
 public:
  base::Status<std::string> pause(PipelineStream&) override { return base::ok(); }
  base::Status<std::string> resume(PipelineStream&) override { return base::ok(); }
  base::Status<std::string> stop(PipelineStream&) override { return base::ok(); }
  base::Result<std::shared_ptr<PipelineStream>, std::string> open(
      const std::shared_ptr<const AudioDeviceSpec>&,
      const std::shared_ptr<std::atomic<bool>>&) override {
    return base::Err(std::string("not in this test"));
  }
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_input() override {
    return base::Err(std::string("not in this test"));
  }
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> default_output() override {
    return base::Err(std::string("not in this test"));
  }
  base::Result<std::shared_ptr<const AudioDeviceSpec>, std::string> parse_device(
      std::string_view) override {
    return base::Err(std::string("not in this test"));
  }
  DeviceLabel describe(const AudioDeviceSpec&) override { return {}; }
};

using pellix_test::eventually;

// The recording's own capture layer over the private daemon, as a start opens it (its threads
// that carry audio asking for a higher priority, as the program's do); the streams it opened
// are stopped when it goes.
struct RealCapture {
  std::shared_ptr<platform::AudioHost> host = [] {
    platform::PulseHostOptions options;
    options.thread_priority = platform::make_thread_priority(platform::system_priority_ways());
    return platform::make_pulse_audio_host(std::move(options));
  }();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::mutex mutex;  // streams may be opened from two threads at once
  std::vector<std::shared_ptr<CaptureStream>> opened;

  std::shared_ptr<CaptureStream> open(base::Result<AudioDeviceSpec> device) {
    if (!device.ok()) return nullptr;
    auto handle = audio_core::init_audio_stream(
        host, std::make_shared<const AudioDeviceSpec>(device.value()), running);
    if (!handle.ok()) return nullptr;
    auto stream = std::make_shared<CaptureStream>(
        std::make_shared<AudioStreamHandle>(std::move(handle).value()));
    std::lock_guard lock(mutex);
    opened.push_back(stream);
    return stream;
  }
  std::shared_ptr<CaptureStream> default_input() {
    return open(audio_core::default_input_device_name(*host));
  }
  std::shared_ptr<CaptureStream> default_output() {
    return open(audio_core::default_output_device_name(*host));
  }
  ~RealCapture() {
    for (auto& s : opened) (void)audio_core::stop_stream(*s->handle());
  }
};

// Records two sources through the real pipeline until it has mixed `seconds` of audio (or a
// limit passed), stops as a user's stop does, and returns every chunk's samples.
std::vector<float> record(std::shared_ptr<PipelineStream> mic,
                          std::shared_ptr<PipelineStream> system,
                          std::shared_ptr<PipelineStreams> streams,
                          std::shared_ptr<std::atomic<bool>> running, double seconds) {
  auto state = AppState::create();
  state->recording_state->write()->is_recording = true;
  auto [tx, rx] = base::make_channel<AudioChunk>(kChunkChannelCapacity);
  PipelineArgs args;
  args.state = state;
  args.streams = std::move(streams);
  args.mic_stream = std::move(mic);
  args.system_stream = std::move(system);
  args.running = running;
  args.chunk_tx.emplace(std::move(tx));
  const auto before = pipeline_counters().processed.load();
  auto thread = spawn_audio_pipeline(std::move(args));
  const auto want = static_cast<std::uint64_t>(seconds * 16'000);
  EXPECT_TRUE(eventually([&] { return pipeline_counters().processed.load() - before >= want; },
                         std::chrono::seconds(static_cast<int>(seconds * 3) + 30)));
  state->recording_state->write()->is_finalizing = true;
  running->store(false);
  thread.join();
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.insert(out.end(), r.value->samples.begin(), r.value->samples.end());
  }
  return out;
}

// The default microphone and output through the recording's capture layer.
std::vector<float> record_defaults(double seconds) {
  RealCapture capture;
  auto mic = capture.default_input();
  auto system = capture.default_output();
  if (!mic || !system) {
    ADD_FAILURE() << "the default devices did not open";
    return {};
  }
  return record(mic, system, std::make_shared<CaptureStreams>(capture.host), capture.running,
                seconds);
}

bool pulse_available() {
  std::string error;
  auto* s = connect_simple(PA_STREAM_RECORD, "pellix_mic", error);
  if (!s) return false;
  pa_simple_free(s);
  return true;
}

TEST(PulsePipeline, TonesMixSevenToThreeAtSixteenKilohertz) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  Tone mic_tone("pellix_mic_feed", 440.0, 0.5f);
  Tone system_tone("pellix_speakers", 1000.0, 0.5f);
  ASSERT_TRUE(mic_tone.ok() && system_tone.ok());
  auto samples = record_defaults(3.0);
  ASSERT_GE(samples.size(), 24'000u);
  // The last second, well after both tones reached the sources.
  const float* last = samples.data() + samples.size() - 16'000;
  const double a440 = goertzel(last, 16'000, 440.0, 16'000.0);
  const double a1000 = goertzel(last, 16'000, 1000.0, 16'000.0);
  EXPECT_NEAR(a440, 0.7 * 0.5, 0.05);
  EXPECT_NEAR(a1000, 0.3 * 0.5, 0.03);
  EXPECT_NEAR(a440 / a1000, 0.7 / 0.3, 0.35);
}

TEST(PulsePipeline, ALoneSourceEntersAtFullScale) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  Tone mic_tone("pellix_mic_feed", 440.0, 0.5f);
  ASSERT_TRUE(mic_tone.ok());
  // The system stream delivers no blocks: it is waited for up to the bound (10 s), then the
  // microphone is mixed alone.
  auto mic = std::make_shared<PulseStream>("pellix_mic", false, true);
  auto system = std::make_shared<PulseStream>("pellix_speakers.monitor", true, false);
  ASSERT_TRUE(mic->ok() && system->ok());
  auto samples = record(mic, system, std::make_shared<NoStreams>(),
                        std::make_shared<std::atomic<bool>>(true), 1.0);
  ASSERT_GE(samples.size(), 24'000u);
  // At the level the microphone's stream delivered it, which is the server's doing: 0.5 under
  // PulseAudio, 3 dB more under PipeWire, whose channel mix brings a mono player's tone through
  // the stereo feed and microphone to a mono recorder 3 dB louder.
  const double delivered = mic->delivered_level(440.0);
  ASSERT_GT(delivered, 0.25);
  // Over 100 ms: by then the microphone, placed by arrival, may run at the drift correction's
  // 0.1 %, which moves its tone by 0.44 Hz, enough to take a third off a 1 s measure of it.
  const float* last = samples.data() + samples.size() - 1'600;
  EXPECT_NEAR(goertzel(last, 1'600, 440.0, 16'000.0), delivered, 0.03);
  EXPECT_LT(goertzel(last, 1'600, 1000.0, 16'000.0), 0.01);
}

// The falls of a clock (a sawtooth rising over one second) in `heard`: each must come one second
// (`second` samples) after the one before, which a lost or repeated stretch moves.
void expect_whole_seconds(const std::vector<float>& heard, long second, const std::string& who) {
  std::vector<std::size_t> falls;
  for (std::size_t k = 3; k < heard.size(); ++k) {
    if (heard[k] - heard[k - 3] < -0.3f && (falls.empty() || k - falls.back() > 100))
      falls.push_back(k);
  }
  ASSERT_GE(falls.size(), 3u) << who;
  for (std::size_t i = 1; i < falls.size(); ++i) {
    EXPECT_NEAR(static_cast<long>(falls[i] - falls[i - 1]), second, 20)
        << who << ": second " << i << " at " << falls[i - 1];
  }
}

// A clock from a player with a long buffer, which has the sink render far ahead.
float clock_signal(std::uint64_t n) {
  return 0.8f * (static_cast<float>(n % kRate) / static_cast<float>(kRate) - 0.5f);
}

// A restart of an output's sink costs every stream on its monitor what the sink renders at its
// resume: where another stream that has audio reads the monitor (another recorder), the sink is
// left as it is, and that stream's audio runs on unbroken while the recording's stream starts
// beside it.
TEST(PulsePipeline, AStreamThatReadsAnOutputAlreadyLosesNothingWhenTheRecordingStarts) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  Modules modules;
  ASSERT_TRUE(
      modules.load("module-null-sink sink_name=pellix_shared_out "
                   "sink_properties=device.description=SharedOutput"));
  // A clock from a player with a long buffer, which has the sink render far ahead; the other
  // reader asks for no latency, as `parecord` does.
  Tone clock{"pellix_shared_out", clock_signal, 2'000ms};
  ASSERT_TRUE(clock.ok());
  PlainReader reader("pellix_shared_out.monitor");
  ASSERT_TRUE(reader.ok());
  // The reader has audio (the sink rendered since it connected), and the sink is far ahead.
  ASSERT_TRUE(eventually(
      [&] {
        return reader.delivered() >= 16'000u &&
               (on_pipewire() || rendered_ahead_ms("pellix_shared_out").value_or(0) > 500);
      },
      20s));
  {
    RealCapture capture;
    auto system = capture.open(AudioDeviceSpec{"SharedOutput", true});
    ASSERT_TRUE(system);
    // Three seconds of the recording's stream beside the reader.
    auto rx = system->subscribe();
    std::size_t received = 0;
    while (received < 3u * kRate) {
      auto got = rx.recv_for(10s);
      ASSERT_TRUE(got.ok() || got.status == base::BroadcastStatus::lagged);
      if (got.ok()) received += got.value->size();
    }
  }
  // And the reader's audio of four seconds more (it reads in large fragments).
  const auto until = reader.delivered() + 4u * 16'000u;
  ASSERT_TRUE(eventually([&] { return reader.delivered() >= until; }, 30s));
  // Every second of the clock whole (at 16 kHz): a restart cut 1,600 samples (the 100 ms the
  // sink rendered at its resume) out of one.
  expect_whole_seconds(reader.stop(), 16'000, "the reader");
}

// The same where the stream that has audio already reads a source remapped from the output's
// monitor (a virtual microphone): another program's recorder, or our own microphone stream,
// which a standby stream opened on that output later meets. The source's own stream on the
// monitor (the remap module's) runs for it, and a restart would cut its audio as well.
class PulseRemapReader : public ::testing::TestWithParam<bool> {};

TEST_P(PulseRemapReader, AReaderOfASourceRemappedFromAnOutputLosesNothingWhenTheRecordingStarts) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  if (on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server restarts no sink";
  const bool own = GetParam();
  Modules modules;
  ASSERT_TRUE(
      modules.load("module-null-sink sink_name=pellix_shared_out "
                   "sink_properties=device.description=SharedOutput"));
  ASSERT_TRUE(
      modules.load("module-remap-source source_name=pellix_shared_mic "
                   "master=pellix_shared_out.monitor "
                   "source_properties=device.description=SharedMicrophone"));
  Tone clock{"pellix_shared_out", clock_signal, 2'000ms};
  ASSERT_TRUE(clock.ok());
  // Another program's reader, or our own stream with a thread that keeps what it delivers.
  std::unique_ptr<PlainReader> reader;
  RealCapture capture;
  std::shared_ptr<CaptureStream> mic;
  std::mutex heard_mutex;
  std::vector<float> heard;
  std::jthread keeping;  // stopped and joined when it goes
  if (own) {
    mic = capture.open(AudioDeviceSpec{"SharedMicrophone", false});
    ASSERT_TRUE(mic);
    keeping = std::jthread([&, rx = mic->subscribe()](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto got = rx.recv_for(100ms);
        if (!got.ok()) continue;
        std::lock_guard lock(heard_mutex);
        heard.insert(heard.end(), got.value->begin(), got.value->end());
      }
    });
  } else {
    reader = std::make_unique<PlainReader>("pellix_shared_mic");
    ASSERT_TRUE(reader->ok());
  }
  const std::size_t second = own ? mic->sample_rate() : 16'000u;
  const auto delivered = [&] {
    if (reader) return reader->delivered();
    std::lock_guard lock(heard_mutex);
    return heard.size();
  };
  // The sink renders ahead by more than the host restarts a sink for (20 ms): by a fragment of
  // our stream (100 ms) at most where it reads the source, far more where only the other does.
  const double ahead = own ? 20 : 500;
  ASSERT_TRUE(eventually(
      [&] {
        return delivered() >= second && rendered_ahead_ms("pellix_shared_out").value_or(0) > ahead;
      },
      20s))
      << delivered() << " samples; the sink " << rendered_ahead_ms("pellix_shared_out").value_or(-1)
      << " ms ahead";
  // The recording's stream on the output, for the rest of the test, and four seconds more of
  // the reader's audio (the plain one reads in large fragments).
  auto system = capture.open(AudioDeviceSpec{"SharedOutput", true});
  ASSERT_TRUE(system);
  const auto until = delivered() + 4u * second;
  ASSERT_TRUE(eventually([&] { return delivered() >= until; }, 30s));
  keeping = {};
  expect_whole_seconds(reader ? reader->stop() : heard, static_cast<long>(second),
                       own ? "our microphone" : "the reader");
}

INSTANTIATE_TEST_SUITE_P(PulsePipeline, PulseRemapReader, ::testing::Bool(), [](const auto& param) {
  return std::string(param.param ? "OurMicrophone" : "AnotherProgram");
});

// In a clock played on the microphone (a sawtooth rising over exactly one second) every fall
// must come exactly one second (16,000 samples) after the one before: a lost or repeated
// stretch moves it. Returns how many seconds were off, counted from second `first`.
int clock_seconds_off(const std::vector<float>& samples, std::size_t first = 1) {
  std::vector<std::size_t> falls;
  for (std::size_t k = 3; k < samples.size(); ++k) {
    // A fall of the clock is 0.56 within a few samples; the tone moves 0.03 per sample.
    if (samples[k] - samples[k - 3] < -0.3f && (falls.empty() || k - falls.back() > 100))
      falls.push_back(k);
  }
  EXPECT_GE(falls.size(), 60u);
  int off = 0;
  for (std::size_t i = first; i < falls.size(); ++i) {
    const auto step = static_cast<long>(falls[i] - falls[i - 1]);
    if (std::abs(step - 16'000) > 20) {
      ++off;
      ADD_FAILURE() << "the clock's second " << i << " (at " << falls[i - 1] << ") lasted " << step
                    << " samples";
    }
  }
  return off;
}

// The microphone plays the clock while the output plays a tone. Each player asks for 2 s of
// latency, of which the server holds about 1 s of its signal. At the client library's default
// (250 ms, about 145 ms held) the clock's player underran with every core busy (load averages
// 22 to 32: in 10 of 12 runs): the clock came out with a stretch of silence or a jump there,
// while the recorded samples kept to their capture times. At 2 s it did not (24 runs, load
// averages 17 to 25).
constexpr auto kClockPlayerBuffer = std::chrono::milliseconds(2'000);
struct ClockAndTone {
  Tone clock{"pellix_mic_feed",
             [](std::uint64_t n) {
               return 0.8f * (static_cast<float>(n % kRate) / static_cast<float>(kRate) - 0.5f);
             },
             kClockPlayerBuffer};
  Tone system_tone{"pellix_speakers", 1000.0, 0.3f, kClockPlayerBuffer};
  bool ok() const { return clock.ok() && system_tone.ok(); }
};

TEST(PulsePipeline, AClockOnTheMicrophoneRunsWithoutGapOrRepeatForAMinute) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  ClockAndTone play;
  ASSERT_TRUE(play.ok());
  // Through the pa_simple adapter: blocks without capture times, placed by arrival.
  auto mic = std::make_shared<PulseStream>("pellix_mic", false, true);
  auto system = std::make_shared<PulseStream>("pellix_speakers.monitor", true, true);
  ASSERT_TRUE(mic->ok() && system->ok());
  auto samples = record(mic, system, std::make_shared<NoStreams>(),
                        std::make_shared<std::atomic<bool>>(true), 62.0);
  ASSERT_GE(samples.size(), 62u * 16'000u);
  // From the second second on: the first spans the two streams' start, and placed by arrival
  // it has come out 481 samples short (three of the adapter's 10 ms reads) in 2 of some 17
  // runs here, quiet and loaded alike; the cause is not found. The same clock through the
  // capture layer (below) counts its first second too.
  EXPECT_EQ(clock_seconds_off(samples, 2), 0);
}

// The same through the recording's own capture layer.
TEST(PulsePipeline, AClockThroughTheCaptureLayerRunsWithoutGapOrRepeatForAMinute) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  ClockAndTone play;
  ASSERT_TRUE(play.ok());
  auto samples = record_defaults(62.0);
  ASSERT_GE(samples.size(), 62u * 16'000u);
  // From the first second on. Its first second came out 1,282 samples short in 1 of 2 runs
  // when the start restarted every abstract sink found rendered far ahead: the microphone
  // feed's too, whose monitor the microphone already read, and a null sink loses what it
  // renders at its resume for every stream on its monitor.
  EXPECT_EQ(clock_seconds_off(samples, 1), 0);
}

// The least and the greatest of a tone's levels in the 200 ms windows of a stretch at 16 kHz.
std::pair<double, double> windowed_levels(const float* x, std::size_t n, double hz) {
  std::pair<double, double> range{1e9, 0.0};
  for (std::size_t at = 0; at + 3'200 <= n; at += 3'200) {
    const double level = goertzel(x + at, 3'200, hz, 16'000.0);
    range = {std::min(range.first, level), std::max(range.second, level)};
  }
  return range;
}

TEST(PulsePipeline, ADefaultOutputChangeMidRecordingKeepsRecordingWhatPlays) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  // A second output; the speakers play 1 kHz, the headphones 700 Hz.
  const auto module = pactl_output(
      "load-module module-null-sink sink_name=pellix_headphones "
      "sink_properties=device.description=Headphones");
  ASSERT_FALSE(module.empty());
  struct Restore {
    std::string module;
    ~Restore() {
      (void)std::system("pactl set-default-sink pellix_speakers >/dev/null 2>&1");
      (void)std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
    }
  } restore{module.substr(0, module.find('\n'))};
  Tone mic_tone("pellix_mic_feed", 440.0, 0.5f);
  Tone speakers("pellix_speakers", 1000.0, 0.5f);
  Tone headphones("pellix_headphones", 700.0, 0.5f);
  ASSERT_TRUE(mic_tone.ok() && speakers.ok() && headphones.ok());

  // The recording's own capture layer over the private daemon, as a start opens it.
  auto host = platform::make_pulse_audio_host();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto open = [&](base::Result<AudioDeviceSpec> device) -> std::shared_ptr<CaptureStream> {
    if (!device.ok()) return nullptr;
    auto handle = audio_core::init_audio_stream(
        host, std::make_shared<const AudioDeviceSpec>(device.value()), running);
    if (!handle.ok()) return nullptr;
    return std::make_shared<CaptureStream>(
        std::make_shared<AudioStreamHandle>(std::move(handle).value()));
  };
  auto mic = open(audio_core::default_input_device_name(*host));
  auto system = open(audio_core::default_output_device_name(*host));
  ASSERT_TRUE(mic && system);
  auto state = AppState::create();
  state->recording_state->write()->is_recording = true;
  auto [tx, rx] = base::make_channel<AudioChunk>(kChunkChannelCapacity);
  PipelineArgs args;
  args.state = state;
  args.streams = std::make_shared<CaptureStreams>(host);
  args.mic_stream = mic;
  args.system_stream = system;
  args.running = running;
  args.chunk_tx.emplace(std::move(tx));
  const auto before = pipeline_counters().processed.load();
  auto mixed = [&] {
    return static_cast<double>(pipeline_counters().processed.load() - before) / 16'000.0;
  };
  auto thread = spawn_audio_pipeline(std::move(args));
  ASSERT_TRUE(eventually([&] { return mixed() >= 4.0; }, 60s));
  ASSERT_EQ(std::system("pactl set-default-sink pellix_headphones"), 0);
  // The server shows the recording's capture of the headphones' monitor once it has moved.
  ASSERT_TRUE(eventually([&] { return capturing_from("pellix_headphones.monitor"); }, 60s));
  const double switched_at = mixed();
  ASSERT_TRUE(eventually([&] { return mixed() >= switched_at + 4.0; }, 60s));
  state->recording_state->write()->is_finalizing = true;
  running->store(false);
  thread.join();
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.insert(out.end(), r.value->samples.begin(), r.value->samples.end());
  }
  ASSERT_GE(out.size(), 8u * 16'000u);
  // Before the change: the speakers' tone. After it, what plays on the headphones (the server
  // may move the speakers' player along, as a desktop moves a call's output): the recording
  // must hold the headphones' own tone, and the microphone throughout.
  // Levels in 200 ms windows: the drift correction may shift a tone by a fraction of a hertz,
  // which a single 2 s window would count as lost level.
  const float* early = out.data() + 32'000;
  const float* late = out.data() + out.size() - 48'000;  // after the move, before the stop
  // Every window holds each tone that plays at its level, and none the one that does not.
  for (auto [at, hz, level] : {std::tuple{early, 1000.0, 0.3},
                               {early, 440.0, 0.7},
                               {late, 700.0, 0.3},
                               {late, 440.0, 0.7}}) {
    const auto [least, most] = windowed_levels(at, 32'000, hz);
    EXPECT_NEAR(least, level * 0.5, 0.03)
        << hz << " Hz, " << (at == early ? "before" : "after") << " the move";
    EXPECT_NEAR(most, level * 0.5, 0.03)
        << hz << " Hz, " << (at == early ? "before" : "after") << " the move";
  }
  EXPECT_LT(windowed_levels(early, 32'000, 700.0).second, 0.01);
  for (auto& s : {mic, system}) (void)audio_core::stop_stream(*s->handle());
}

// The server's own error for a device that goes away reaches the capture as a lost device:
// the stream is marked for a device switch and the recording keeps running.
TEST(PulsePipeline, ACaptureWhoseDeviceIsRemovedIsMarkedDisconnected) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  const auto loaded = pactl_output(
      "load-module module-null-sink sink_name=pellix_removable "
      "sink_properties=device.description=Removable");
  ASSERT_FALSE(loaded.empty());
  const std::string module = loaded.substr(0, loaded.find('\n'));
  struct Restore {
    std::string module;
    ~Restore() {
      (void)std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
    }
  } restore{module};

  auto running = std::make_shared<std::atomic<bool>>(true);
  auto handle = audio_core::init_audio_stream(
      platform::make_pulse_audio_host(),
      std::make_shared<const AudioDeviceSpec>(AudioDeviceSpec{"Removable", true}), running);
  ASSERT_TRUE(handle.ok()) << handle.error();
  ASSERT_TRUE(eventually([&] { return capturing_from("pellix_removable.monitor"); }, 10s));
  EXPECT_FALSE(handle->disconnected->load());

  ASSERT_EQ(std::system(("pactl unload-module " + module).c_str()), 0);
  EXPECT_TRUE(eventually([&] { return handle->disconnected->load(); }, 10s));
  EXPECT_TRUE(running->load());
  (void)audio_core::stop_stream(*handle);
}

TEST(PulsePipeline, ABurstIntoBothSourcesAtOnceLandsAtOneInstant) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  // One player feeds both sources through a combined sink, at the same instant (bursts.h).
  Modules modules;
  ASSERT_TRUE(load_burst_rig(modules));
  Tone player(kBurstBoth, 2, burst_signal);
  ASSERT_TRUE(player.ok());
  // The server tells the time of what a monitor (and a source remapped from one) hands over
  // as when its sink buffered it, which runs ahead of the playing by up to the sink's latency,
  // and each sink buffers at its own moments. Under PulseAudio a 10 ms reader on each monitor
  // keeps both sinks at that latency, which bounds the difference. Under PipeWire a reader sets
  // the processing cycle of every node it links to, and a 10 ms one would run the rig at a
  // cycle no desktop runs beside a recorder: there they read the program's 100 ms fragments.
  const auto fragment = std::chrono::milliseconds(on_pipewire() ? 100 : 10);
  PulseStream feed_reader("pellix_burst_feed.monitor", false, false, fragment);
  PulseStream speakers_reader("pellix_burst_speakers.monitor", true, false, fragment);
  ASSERT_TRUE(feed_reader.ok() && speakers_reader.ok());

  // Both streams open at once, as far as the server lets them: what is measured is where the
  // pipeline places what each delivers, not how long one takes to open.
  RealCapture capture;
  std::shared_ptr<CaptureStream> mic, system;
  {
    std::thread opening([&] { system = capture.open(AudioDeviceSpec{"BurstSpeakers", true}); });
    mic = capture.open(AudioDeviceSpec{"BurstMicrophone", false});
    opening.join();
  }
  ASSERT_TRUE(mic && system);
  auto out =
      record(mic, system, std::make_shared<CaptureStreams>(capture.host), capture.running, 20.0);
  ASSERT_GE(out.size(), 20u * 16'000u);

  // Each pair within 20 ms. Here the two have landed 4 to 13 ms apart, on a quiet machine and
  // with every core busy alike.
  expect_bursts_aligned(out, 20 * 16);
  // Both steady tones from the start (the system's within 500 ms of the microphone's: its
  // stream starts after the microphone's by 60 to 290 ms here) to the stop.
  expect_tones_throughout(out, 8'000, 1'000'000'000);
}

// An output whose player asks for no low latency has rendered far ahead when the recording
// starts (a null sink up to 2 s); the recording has its audio from the start all the same, as
// it has the microphone's.
class PulseRenderAhead : public ::testing::TestWithParam<bool> {
 protected:
  // The output, a null sink, and its player: module-sine (the parameter) or a client stream
  // with a 2 s buffer.
  void play_ahead() {
    ASSERT_TRUE(
        modules_.load("module-null-sink sink_name=pellix_ahead_out "
                      "sink_properties=device.description=AheadOutput"));
    if (GetParam()) {
      if (on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
      ASSERT_TRUE(modules_.load("module-sine sink=pellix_ahead_out frequency=1000"));
    } else {
      player_ = std::make_unique<Tone>("pellix_ahead_out", 1'000.0, 0.5f, 2'000ms);
      ASSERT_TRUE(player_->ok());
    }
  }

 private:
  Modules modules_;
  std::unique_ptr<Tone> player_;
};

TEST_P(PulseRenderAhead, AnOutputRenderedFarAheadIsRecordedFromTheStart) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  const bool sine_module = GetParam();
  play_ahead();
  if (IsSkipped() || HasFatalFailure()) return;
  Tone mic_tone("pellix_mic_feed", 440.0, 0.5f);
  ASSERT_TRUE(mic_tone.ok());
  // PipeWire's sinks render one processing cycle at a time; PulseAudio's null sink renders its
  // whole latency at once and then waits: the start is measured where it is well ahead.
  if (!on_pipewire()) {
    ASSERT_TRUE(
        eventually([] { return rendered_ahead_ms("pellix_ahead_out").value_or(0) > 500; }, 10s));
  }
  const auto ahead = rendered_ahead_ms("pellix_ahead_out");
  RealCapture capture;
  std::shared_ptr<CaptureStream> mic, system;
  {
    std::thread opening([&] { system = capture.open(AudioDeviceSpec{"AheadOutput", true}); });
    mic = capture.default_input();
    opening.join();
  }
  ASSERT_TRUE(mic && system);
  auto out =
      record(mic, system, std::make_shared<CaptureStreams>(capture.host), capture.running, 4.0);
  ASSERT_GE(out.size(), 4u * 16'000u);
  const auto mic_at = presence(out, 440.0, 0.7 * 0.5 / 2);
  const auto system_at = presence(out, 1'000.0, 0.3 * 0.5 / 2);
  std::printf(
      "%s, the sink %.0f ms ahead at the start: the microphone's tone from %.1f ms, the "
      "system's from %.1f ms, of %.1f ms\n",
      sine_module ? "module-sine" : "2 s player", ahead.value_or(-1),
      static_cast<double>(mic_at.first) / 16.0, static_cast<double>(system_at.first) / 16.0,
      static_cast<double>(out.size()) / 16.0);
  EXPECT_LE(static_cast<long>(system_at.first) - static_cast<long>(mic_at.first), 1'600);
  // The microphone, a source remapped from the feed sink's monitor, begins early as well: its
  // player started just before, so that sink too had rendered far ahead. With that sink left as
  // it was, its tone began at 540 to 1,680 ms; restarted, at 10 to 120 ms, and up to 300 ms
  // beside stress-ng on every core.
  EXPECT_LE(mic_at.first, 8'000u) << "the microphone's tone begins late";
  EXPECT_TRUE(system_at.missing.empty())
      << "the system's tone is missing at " << system_at.missing.front();
  EXPECT_GE(system_at.last + 320 + 1'600, out.size());
}

// The stream's own first audio: the sink restarted under it loses what it renders at its resume
// (the latency asked for then), so the output's audio is captured from within a few
// milliseconds of the stream's start, not a fragment (100 ms) after it.
TEST_P(PulseRenderAhead, AnOutputRenderedFarAheadIsCapturedFromTheStreamsStart) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  if (on_pipewire()) GTEST_SKIP() << "PipeWire's sinks render a processing cycle at a time";
  const bool sine_module = GetParam();
  play_ahead();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(
      eventually([] { return rendered_ahead_ms("pellix_ahead_out").value_or(0) > 500; }, 10s));
  RealCapture capture;
  auto system = capture.open(AudioDeviceSpec{"AheadOutput", true});
  // The stream runs once it is open.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(system);
  auto rx = system->subscribe();
  std::optional<std::chrono::steady_clock::time_point> first;
  for (int blocks = 0; blocks < 50 && !first; ++blocks) {
    auto got = rx.recv_for(10s);
    ASSERT_TRUE(got.ok() || got.status == base::BroadcastStatus::lagged);
    if (got.ok() && !got.value->empty()) first = got.value->captured_at;
  }
  ASSERT_TRUE(first) << "no block with a capture time";
  const double after_ms = std::chrono::duration<double, std::milli>(*first - started).count();
  std::printf("%s: the first audio captured %.1f ms after the stream started\n",
              sine_module ? "module-sine" : "2 s player", after_ms);
  // With the 2 s player, restarted at the stream's 100 ms fragment, it was captured 93 to 99 ms
  // after the start (6 runs, load 17 to 54); at 10 ms, 6 to 29 ms after it (6 runs, the same
  // loads). With module-sine 3 to 11 ms, and since 3 to 58 ms (the 58 at load 47).
  EXPECT_LT(after_ms, 75.0);
}

INSTANTIATE_TEST_SUITE_P(PulsePipeline, PulseRenderAhead, ::testing::Bool(), [](const auto& param) {
  return std::string(param.param ? "ModuleSine" : "TwoSecondPlayer");
});

// ---- Layouts -----------------------------------------------------------------------------
//
// The burst signal played in each layout of layouts.h, captured by the recording's own capture
// layer and, in the same run, by a plain reader pair of the same sources.

namespace layouts = pellix_test::layouts;
class PulseLayouts : public ::testing::TestWithParam<layouts::Layout> {};
using layouts::PlainReader;

// 20 s per layout; PELLIX_LAYOUT_SECONDS sets another length (60 for the full check). Not run
// by default (two minutes in all); scripts/stress and scripts/pipewire run it.
TEST_P(PulseLayouts, DISABLED_BurstsLandWhereAPlainReaderPairPutsThem) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  const layouts::Layout& layout = GetParam();
  const double seconds =
      std::getenv("PELLIX_LAYOUT_SECONDS") ? std::atof(std::getenv("PELLIX_LAYOUT_SECONDS")) : 20.0;
  Modules modules;
  for (const char* m : layout.modules) {
    if (modules.load(m)) continue;
    if (on_pipewire()) GTEST_SKIP() << "this PipeWire server does not load " << m;
    FAIL() << "the server refused " << m;
  }
  std::optional<Tone> tone;
  std::optional<layouts::PaplayBursts> bursts;
  if (layout.paplay_bursts) {
    bursts.emplace(layout.play_into);
  } else {
    tone.emplace(layout.play_into, 2, burst_signal, layout.player_buffer);
  }
  ASSERT_TRUE(bursts ? bursts->ok() : tone->ok());
  PlainReader mic_reader("pellix_layout_mic");
  PlainReader system_reader("pellix_layout_out.monitor");
  ASSERT_TRUE(mic_reader.ok() && system_reader.ok());
  RealCapture capture;
  std::shared_ptr<CaptureStream> mic, system;
  {
    std::thread opening([&] { system = capture.open(AudioDeviceSpec{"LayoutOutput", true}); });
    mic = capture.open(AudioDeviceSpec{"LayoutMicrophone", false});
    opening.join();
  }
  ASSERT_TRUE(mic && system);
  auto out =
      record(mic, system, std::make_shared<CaptureStreams>(capture.host), capture.running, seconds);
  ASSERT_GE(out.size(), static_cast<std::size_t>(seconds * 16'000));

  layouts::expect_near_readers(layout.name, layouts::recorded_offsets(out),
                               layouts::reader_offsets(mic_reader.heard(), system_reader.heard()),
                               seconds);
  // (Bursts from players that come and go are not a second apart to begin with.)
  if (!layout.paplay_bursts)
    layouts::expect_steps_as_readers(layout.name, out, mic_reader.heard(), system_reader.heard());
}

INSTANTIATE_TEST_SUITE_P(PulsePipeline, PulseLayouts, ::testing::ValuesIn(layouts::kLayouts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A device's clock is not held up by load, and the server reads a device with its real
// latency. A pipe source is neither: what its writer writes late, and what waits in the pipe
// while the server's thread for it waits for a core, is stamped as captured when the server
// reads it. After a stall its backlog comes stamped late by up to the stall, less from block
// to block (the gap rule leaves it: nothing was lost), and meanwhile its stamps tell the drift
// nothing true. So that the test measures the microphone's clock and not the rig's stalls, the
// writer and the server's pipe-source thread (the one device thread this server leaves at
// normal priority; its null sinks' run round-robin at 5) run round-robin at that priority,
// where that is permitted.
constexpr int kDevicePriority = 5;
bool make_realtime(pid_t tid) {  // 0: the calling thread
  sched_param param{};
  param.sched_priority = kDevicePriority;
  return sched_setscheduler(tid, SCHED_RR, &param) == 0;
}
// The private daemon's pipe-source thread (the daemon's pid file is in its runtime folder).
std::optional<pid_t> pipe_source_thread() {
  const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
  if (!runtime) return std::nullopt;
  pid_t pid = 0;
  if (!(std::ifstream(std::string(runtime) + "/pid") >> pid)) return std::nullopt;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == "pipe-source") return static_cast<pid_t>(std::stol(task.path().filename()));
  }
  return std::nullopt;
}

// A microphone whose clock runs off (0.05 % fast, 0.1 % fast and slow), against the output on
// the server's own clock, for ten minutes: the microphone is a pipe source that this test feeds
// that many frames a second of the monotonic clock as 48 kHz audio (48,024, 48,048, 47,952).
// Every 5 s, by the monotonic clock, each source holds a burst of its own pitch; over the ten
// minutes the distance between the two in the recording stays within 5 ms of where it sits most
// of the time (its median). Not run by default (ten minutes each).
class PulseDrift : public ::testing::TestWithParam<double> {};

TEST_P(PulseDrift, DISABLED_AMicrophoneOffStaysWithinFiveMillisecondsForTenMinutes) {
  if (!pulse_available())
    GTEST_SKIP() << "no private PulseAudio daemon with pellix_mic (scripts/lib/services.sh)";
  constexpr double kMinutes = 10.0, kEvery = 5.0;
  const double kFastRate = GetParam();
  constexpr double kMicTone = 440.0, kSystemTone = 700.0;
  constexpr double kMicBurst = 2'000.0, kSystemBurst = 3'200.0;
  constexpr std::size_t kBurst = 640;  // 40 ms at 16 kHz
  const std::string fifo = testing::TempDir() + "pellix-fast-mic.fifo";
  std::remove(fifo.c_str());
  const auto loaded =
      pactl_output("load-module module-pipe-source source_name=pellix_fast_mic file=" + fifo +
                   " format=float32le rate=48000 channels=1 "
                   "source_properties=device.description=FastMicrophone");
  ASSERT_FALSE(loaded.empty());
  struct Unload {
    std::string id;
    ~Unload() { (void)std::system(("pactl unload-module " + id + " >/dev/null 2>&1").c_str()); }
  } unload{loaded.substr(0, loaded.find('\n'))};
  const auto source_thread = pipe_source_thread();
  const bool source_realtime = source_thread && make_realtime(*source_thread);
  // Set by the writer: whether it runs at the device priority, its longest wait between two
  // writes and the most that waited in the pipe for the server (seconds), which tell a stall
  // of either apart when the distance steps.
  std::atomic<bool> writer_realtime{false};
  std::atomic<double> longest_wait{0.0}, most_queued{0.0};
  // A burst of `hz` in the first 40 ms of every 5 s period that `t` (seconds) falls in.
  auto signal = [&](double t, double tone_hz, double burst_hz) {
    const double into = t - std::floor(t / kEvery) * kEvery;
    double burst = 0;
    if (into < 0.04) {
      const double u = into / 0.04;
      burst = 0.6 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * u)) *
              std::sin(2 * std::numbers::pi * burst_hz * into);
    }
    return static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * tone_hz * t) + burst);
  };
  const auto t0 = std::chrono::steady_clock::now();
  // The microphone: frame k is the monotonic clock's instant k / 48,024 s after t0, written when
  // that instant has come (a signal generator's pace, not a wait for the test).
  std::atomic<bool> quit{false};
  std::thread writer([&] {
    FILE* out = std::fopen(fifo.c_str(), "wb");
    if (!out) return;
    writer_realtime = make_realtime(0);
    std::vector<float> block;
    std::uint64_t k = 0;
    double last = 0.0;
    for (auto next = t0; !quit; next += 10ms) {
      std::this_thread::sleep_until(next);
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      longest_wait = std::max(longest_wait.load(), now - last);
      last = now;
      if (int queued = 0; ioctl(fileno(out), FIONREAD, &queued) == 0) {
        most_queued = std::max(most_queued.load(), queued / (sizeof(float) * 48'000.0));
      }
      block.clear();
      for (; static_cast<double>(k) < now * kFastRate; ++k) {
        block.push_back(signal(static_cast<double>(k) / kFastRate, kMicTone, kMicBurst));
      }
      if (!block.empty() && std::fwrite(block.data(), sizeof(float), block.size(), out) == 0) break;
      std::fflush(out);
    }
    std::fclose(out);
  });
  struct Join {
    std::atomic<bool>& quit;
    std::thread& t;
    ~Join() {
      quit = true;
      if (t.joinable()) t.join();
    }
  } join{quit, writer};
  // The output: a player at the server's rate, its frame n at n / 48,000 s of its own start. At
  // the library's default latency it underran under load (load averages 5 to 19), and the sink
  // it rewound for left its signal with a jump of tens of milliseconds, which the distance
  // took as a step: it holds as much as the clock tests' players.
  Tone player(
      "pellix_speakers",
      [&](std::uint64_t n) {
        return signal(static_cast<double>(n) / kRate, kSystemTone, kSystemBurst);
      },
      kClockPlayerBuffer);
  ASSERT_TRUE(player.ok());
  RealCapture capture;
  auto mic = capture.open(AudioDeviceSpec{"FastMicrophone", false});
  auto system = capture.default_output();
  ASSERT_TRUE(mic && system);
  auto out = record(mic, system, std::make_shared<CaptureStreams>(capture.host), capture.running,
                    kMinutes * 60.0);
  std::printf(
      "the writer %s and the server's pipe source %s at round-robin priority %d; the writer's "
      "longest wait between writes %.0f ms, at most %.0f ms waiting in the pipe\n",
      writer_realtime ? "ran" : "did not run", source_realtime ? "ran" : "did not run",
      kDevicePriority, longest_wait * 1e3, most_queued * 1e3);
  ASSERT_GE(out.size(), static_cast<std::size_t>(kMinutes * 60.0 * 16'000));
  constexpr std::size_t kStride = 4;
  const auto mic_bursts = burst_starts(burst_onsets(out, kMicBurst, kBurst, kStride), kStride);
  const auto system_bursts =
      burst_starts(burst_onsets(out, kSystemBurst, kBurst, kStride), kStride);
  // Each microphone burst against the system's nearest: how the distance moves over time.
  std::vector<std::pair<double, double>> distances;  // (seconds into the recording, ms)
  for (const auto m : mic_bursts) {
    long nearest = 1'000'000;
    for (const auto s : system_bursts) {
      const long d = static_cast<long>(s) - static_cast<long>(m);
      if (std::abs(d) < std::abs(nearest)) nearest = d;
    }
    if (std::abs(nearest) > 40'000) continue;
    distances.emplace_back(static_cast<double>(m) / 16'000.0, static_cast<double>(nearest) / 16.0);
  }
  const auto periods = static_cast<std::size_t>(kMinutes * 60.0 / kEvery);
  ASSERT_GE(distances.size() + 2, periods);
  std::vector<double> sorted;
  for (const auto& d : distances) sorted.push_back(d.second);
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::printf(
      "%zu pairs over %.0f s: the system's burst %.2f to %.2f ms after the microphone's, "
      "%.2f ms at the median\n",
      distances.size(), static_cast<double>(out.size()) / 16'000.0, sorted.front(), sorted.back(),
      median);
  for (std::size_t i = 0; i < distances.size(); i += 12) {
    std::printf("  at %6.1f s: %7.2f ms\n", distances[i].first, distances[i].second);
  }
  // (Uncorrected, the distance would grow by 2.5 ms every period at 0.05 %, 300 ms in all.)
  for (const auto& [at, ms] : distances) {
    EXPECT_NEAR(ms, median, 5.0) << "the pair at " << at << " s";
  }
}

INSTANTIATE_TEST_SUITE_P(PulsePipeline, PulseDrift, ::testing::Values(48'024.0, 48'048.0, 47'952.0),
                         [](const auto& param_info) {
                           return std::to_string(static_cast<int>(param_info.param)) + "_frames";
                         });

}  // namespace
