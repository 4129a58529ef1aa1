// A change of the default output over the private PulseAudio daemon (scripts/lib/services.sh),
// through the recording's own capture layer: two null sinks with the same description play
// one tone each, the default moves from one to the other mid-recording, and the recording
// must follow it (by the sink's own name) and hold the new output's tone.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <thread>

#include "audio/core.h"
#include "bursts.h"
#include "platform/audio_host_pulse.h"
#include "services/recording_service/audio_pipeline.h"
#include "services/recording_service/capture_streams.h"
#include "testing/eventually.h"

namespace {

using namespace app_lib;
using namespace app_lib::recording_service;
using namespace std::chrono_literals;
using pellix_test::eventually;
using namespace pellix_test::bursts;

bool pulse_available() {
  return std::getenv("PULSE_SERVER") && !pactl_output("info").empty() &&
         !pactl_output("list sources short").empty();
}

TEST(PulseSwitch, TheDefaultMovingBetweenTwoOutputsOfOneDescriptionIsFollowed) {
  if (!pulse_available()) GTEST_SKIP() << "no private PulseAudio daemon (scripts/lib/services.sh)";
  std::vector<std::string> modules;
  for (const char* sink : {"pellix_twin_a", "pellix_twin_b"}) {
    const auto loaded = pactl_output(std::string("load-module module-null-sink sink_name=") + sink +
                                     " sink_properties=device.description=Twin");
    ASSERT_FALSE(loaded.empty());
    modules.push_back(loaded.substr(0, loaded.find('\n')));
  }
  struct Restore {
    std::vector<std::string>& modules;
    ~Restore() {
      (void)std::system("pactl set-default-sink pellix_speakers >/dev/null 2>&1");
      for (const auto& m : modules)
        (void)std::system(("pactl unload-module " + m + " >/dev/null 2>&1").c_str());
    }
  } restore{modules};
  ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_a"), 0);
  // A tone into each output: whatever the recording misses at the move shows as silence. The
  // server moves the first player to the new default with it, and two tones of one frequency
  // in one sink could cancel out, so they differ.
  Tone a("pellix_twin_a", 1000.0, 0.5f);
  Tone b("pellix_twin_b", 700.0, 0.5f);
  ASSERT_TRUE(a.ok() && b.ok());

  // As the program makes it: the threads that carry audio ask for a higher priority.
  platform::PulseHostOptions options;
  options.thread_priority = platform::make_thread_priority(platform::system_priority_ways());
  auto host = platform::make_pulse_audio_host(std::move(options));
  auto streams = std::make_shared<CaptureStreams>(host);
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto open = [&](auto device) -> std::shared_ptr<PipelineStream> {
    if (!device.ok()) return nullptr;
    auto opened = streams->open(device.value(), running);
    return opened.ok() ? opened.value() : nullptr;
  };
  auto mic = open(streams->default_input());
  auto system = open(streams->default_output());
  ASSERT_TRUE(mic && system);
  ASSERT_EQ(system->device_id(), "pellix_twin_a.monitor");
  auto state = AppState::create();
  state->recording_state->write()->is_recording = true;
  auto [tx, rx] = base::make_channel<AudioChunk>(kChunkChannelCapacity);
  PipelineArgs args;
  args.state = state;
  args.streams = streams;
  args.mic_stream = mic;
  args.system_stream = system;
  args.running = running;
  args.chunk_tx.emplace(std::move(tx));
  const auto before = pipeline_counters().processed.load();
  auto mixed = [&] {
    return static_cast<double>(pipeline_counters().processed.load() - before) / 16'000.0;
  };
  auto thread = spawn_audio_pipeline(std::move(args));
  ASSERT_TRUE(eventually([&] { return mixed() >= 5.0; }, 60s));
  const double changed_at = mixed();
  ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_b"), 0);
  ASSERT_TRUE(eventually([&] { return capturing_from("pellix_twin_b.monitor"); }, 60s));
  const double followed_at = mixed();
  EXPECT_TRUE(eventually([&] { return !capturing_from("pellix_twin_a.monitor"); }, 60s));
  ASSERT_TRUE(eventually([&] { return mixed() >= followed_at + 3.0; }, 60s));
  state->recording_state->write()->is_finalizing = true;
  running->store(false);
  thread.join();
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.insert(out.end(), r.value->samples.begin(), r.value->samples.end());
  }
  ASSERT_GE(out.size(), 6u * 16'000u);
  // Once the new stream runs, the recording holds its tone throughout.
  const auto from = static_cast<std::size_t>((followed_at + 1.0) * 16'000);
  ASSERT_LT(from + 16'000, out.size()) << "the move was followed at " << followed_at << " s";
  const auto after = missing_tone(out, from, 1000.0);
  EXPECT_LE(after.total_ms, 100);
  // What the move itself cost, from a second before the change: the new output's render-ahead
  // at the move (a monitor gives a new stream only what its sink renders after it connects;
  // about 100 ms here), which no recorder that connects after the move gets. The path from the
  // move to the new stream running is hidden in it while it is shorter; under load it can take
  // longer, and the loss is then the next render after the connection. The old stream's last
  // fragment is kept, and no poll delays the look.
  const auto at_move =
      missing_tone(out, static_cast<std::size_t>((changed_at - 1.0) * 16'000), 1000.0);
  EXPECT_LE(at_move.total_ms, 400);
  std::printf(
      "followed after %.0f ms of mixed audio; %d ms of the tone missing around the move "
      "(longest run %d ms)\n",
      (followed_at - changed_at) * 1000, at_move.total_ms, at_move.longest_ms);
}

}  // namespace
