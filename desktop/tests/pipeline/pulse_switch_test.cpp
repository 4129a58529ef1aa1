// A change of the default output or input over the private PulseAudio daemon
// (scripts/lib/services.sh), through the recording's own capture layer: two devices with the
// same description (stereo or 5.1 null sinks, combined sinks, microphones remapped from a
// monitor), a tone that moves from the first to the second as the default does (or plays on
// both microphones), and the recording must follow the move (by the device's own name), hold
// the moved tone on both sides of it and the other source's throughout. Each layout runs beside
// a plain reader pair of the two devices (as `parecord` reads them: no latency asked for) and a
// plain reader of the other source, connected before the move, in the same run: what the
// server itself did not play around the move (PipeWire's move leaves a gap of its own, and a
// combined sink moved into begins its monitor's audio 20 to 100 ms after the old one's ended,
// by the readers' arrival) is missing from the pair too, and the recording may miss at most
// 100 ms more than the pair.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "audio/core.h"
#include "platform/audio_host_pulse.h"
#include "services/recording_service/audio_pipeline.h"
#include "services/recording_service/capture_streams.h"
#include "switch_layouts.h"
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

class PulseSwitch : public ::testing::TestWithParam<SwitchLayout> {};

TEST_P(PulseSwitch, TheDefaultMovingKeepsBothSources) {
  if (!pulse_available()) GTEST_SKIP() << "no private PulseAudio daemon (scripts/lib/services.sh)";
  const SwitchLayout& layout = GetParam();
  if (layout.player == Player::sine_module && on_pipewire())
    GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
  SwitchRig rig(layout);
  ASSERT_TRUE(rig.load());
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
  ASSERT_EQ((rig.input ? mic : system)->device_id(), rig.from);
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
  // Ended and joined however the test leaves.
  struct Joined {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> running;
    ~Joined() {
      running->store(false);
      if (thread.joinable()) thread.join();
    }
  } pipeline{spawn_audio_pipeline(std::move(args)), running};
  ASSERT_TRUE(eventually([&] { return mixed() >= 5.0; }, 60s));
  SwitchReaders readers(rig);
  ASSERT_TRUE(readers.ok());
  ASSERT_TRUE(eventually([&] { return mixed() >= 6.0; }, 60s));
  const auto move = rig.move_command();
  const double changed_at = mixed();
  const auto moved_at = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system(move.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return capturing_from(rig.to); }, 60s));
  const double followed_at = mixed();
  ASSERT_TRUE(eventually([&] { return mixed() >= changed_at + 5.0; }, 60s));
  state->recording_state->write()->is_finalizing = true;
  running->store(false);
  pipeline.thread.join();
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.insert(out.end(), r.value->samples.begin(), r.value->samples.end());
  }
  ASSERT_GE(out.size(), 10u * 16'000u);
  // Each tone from a second before the change to the stop: what is missing of the moved one
  // is the move's.
  std::printf("[ switch ] %s: followed after %.0f ms of mixed audio\n", layout.name,
              (followed_at - changed_at) * 1000);
  expect_within_the_readers(layout.name, out, static_cast<std::size_t>((changed_at - 1.0) * 16'000),
                            readers, moved_at);
  if (layout.staying_tone) {
    // The second output's own tone is recorded from the move on, not before.
    const auto staying_from = static_cast<std::size_t>((followed_at + 1.0) * 16'000);
    ASSERT_LT(staying_from + 16'000, out.size());
    EXPECT_EQ(missing_tone(out, staying_from, kStayingHz).total_ms, 0);
    EXPECT_LT(goertzel(out.data() + 16'000, 16'000, kStayingHz, 16'000.0), 0.02);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, PulseSwitch,
    ::testing::Values(
        SwitchLayout{"tone at default latency, beside a tone", Devices::stereo_sinks, Player::tone,
                     true, false},
        SwitchLayout{"module-sine moved by the server", Devices::stereo_sinks, Player::sine_module,
                     false, false},
        SwitchLayout{"module-sine moved by the test", Devices::stereo_sinks, Player::sine_module,
                     false, true},
        SwitchLayout{"2 s player moved by the server", Devices::stereo_sinks, Player::long_buffer,
                     false, false},
        SwitchLayout{"2 s player moved by the test", Devices::stereo_sinks, Player::long_buffer,
                     false, true},
        SwitchLayout{"5.1 tone beside a tone", Devices::surround_sinks, Player::tone, true, false},
        SwitchLayout{"5.1 tone moved by the test", Devices::surround_sinks, Player::tone, false,
                     true},
        SwitchLayout{"5.1 2 s player moved by the server", Devices::surround_sinks,
                     Player::long_buffer, false, false},
        SwitchLayout{"5.1 2 s player moved by the test", Devices::surround_sinks,
                     Player::long_buffer, false, true},
        SwitchLayout{"combined tone beside a tone", Devices::combine_sinks, Player::tone, true,
                     false},
        SwitchLayout{"combined 2 s player moved by the server", Devices::combine_sinks,
                     Player::long_buffer, false, false},
        SwitchLayout{"combined tone moved by the test", Devices::combine_sinks, Player::tone, false,
                     true},
        SwitchLayout{"combined 2 s player moved by the test", Devices::combine_sinks,
                     Player::long_buffer, false, true},
        SwitchLayout{"remapped microphones", Devices::remap_mics, Player::tone, false, false},
        SwitchLayout{"remapped microphones fed by 2 s players", Devices::remap_mics,
                     Player::long_buffer, false, false}),
    switch_layout_name);

}  // namespace
