// A change of the default output over the private PulseAudio daemon (scripts/lib/services.sh),
// through the recording's own capture layer: two null sinks with the same description, a tone
// that moves from the first to the second as the default does, and the recording must follow
// the move (by the sink's own name) and hold the moved tone on both sides of it. Each layout
// runs beside a plain reader pair of the two outputs' monitors (as `parecord` reads them: no
// latency asked for), connected before the move, in the same run: what the server itself did
// not play around the move (PipeWire's move leaves a gap of its own) is missing from the pair
// too, and the recording may miss at most 100 ms more than the pair.
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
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

constexpr double kMovedHz = 1'000.0;
constexpr double kStayingHz = 700.0;

bool pulse_available() {
  return std::getenv("PULSE_SERVER") && !pactl_output("info").empty() &&
         !pactl_output("list sources short").empty();
}

// What plays into the first output and moves to the second with the default.
enum class Player {
  tone,         // a client stream at the library's default latency
  long_buffer,  // a client stream with a 2 s buffer, as a media player has
  sine_module,  // the server's module-sine, which asks for no latency at all
};

struct Layout {
  const char* name;
  Player player;
  bool staying_tone;  // the second output plays a tone of its own at default latency
  bool test_moves;    // the test moves the player as well (else the server alone does)
};

class PulseSwitch : public ::testing::TestWithParam<Layout> {};

TEST_P(PulseSwitch, TheDefaultOutputMovingKeepsTheMovedTone) {
  if (!pulse_available()) GTEST_SKIP() << "no private PulseAudio daemon (scripts/lib/services.sh)";
  const Layout& layout = GetParam();
  Modules modules;
  for (const char* sink : {"pellix_twin_a", "pellix_twin_b"}) {
    ASSERT_TRUE(modules.load(std::string("module-null-sink sink_name=") + sink +
                             " sink_properties=device.description=Twin"));
  }
  struct Restore {
    ~Restore() { (void)std::system("pactl set-default-sink pellix_speakers >/dev/null 2>&1"); }
  } restore;
  ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_a"), 0);
  // The tones differ: two of one frequency in one sink could cancel out.
  std::unique_ptr<Tone> moved, staying;
  switch (layout.player) {
    case Player::tone:
      moved = std::make_unique<Tone>("pellix_twin_a", kMovedHz, 0.5f);
      break;
    case Player::long_buffer:
      moved = std::make_unique<Tone>("pellix_twin_a", kMovedHz, 0.5f, 2'000ms);
      break;
    case Player::sine_module:
      if (on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
      ASSERT_TRUE(modules.load("module-sine sink=pellix_twin_a frequency=1000"));
      break;
  }
  if (moved) {
    ASSERT_TRUE(moved->ok());
  }
  if (layout.staying_tone) {
    staying = std::make_unique<Tone>("pellix_twin_b", kStayingHz, 0.5f);
    ASSERT_TRUE(staying->ok());
  }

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
  PlainReader old_reference("pellix_twin_a.monitor");
  PlainReader reference("pellix_twin_b.monitor");
  ASSERT_TRUE(old_reference.ok() && reference.ok());
  ASSERT_TRUE(eventually([&] { return mixed() >= 6.0; }, 60s));
  // The test's own move comes right after the change of the default, as a sound settings
  // panel sets the default and then moves the streams to it.
  std::string move_player;
  if (layout.test_moves) {
    const auto sinks = pactl_output("list sinks short");
    const auto before_a = sinks.substr(0, sinks.find("\tpellix_twin_a"));
    const auto a = before_a.substr(before_a.rfind('\n') + 1);
    std::istringstream inputs(pactl_output("list sink-inputs short"));
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream fields(line);
      std::string id, sink;
      fields >> id >> sink;
      if (sink == a) move_player = " && pactl move-sink-input " + id + " pellix_twin_b";
    }
    ASSERT_FALSE(move_player.empty());
  }
  const double changed_at = mixed();
  ASSERT_EQ(std::system(("pactl set-default-sink pellix_twin_b" + move_player).c_str()), 0);
  ASSERT_TRUE(eventually([&] { return capturing_from("pellix_twin_b.monitor"); }, 60s));
  const double followed_at = mixed();
  ASSERT_TRUE(eventually([&] { return mixed() >= changed_at + 5.0; }, 60s));
  state->recording_state->write()->is_finalizing = true;
  running->store(false);
  pipeline.thread.join();
  const auto& plain_old = old_reference.stop();
  const auto& plain = reference.stop();
  std::vector<float> out;
  while (true) {
    auto r = rx.try_recv();
    if (!r.ok()) break;
    out.insert(out.end(), r.value->samples.begin(), r.value->samples.end());
  }
  ASSERT_GE(out.size(), 10u * 16'000u);
  // The moved tone from a second before the change to the stop: what is missing is the
  // move's. Each plain reader has it where it played on that output; what either misses
  // between its first and last stretch of it, the server did not play.
  const auto at_move =
      missing_tone(out, static_cast<std::size_t>((changed_at - 1.0) * 16'000), kMovedHz);
  const auto in_old_reference = missing_tone(plain_old, 0, kMovedHz);
  const auto in_reference = missing_tone(plain, 0, kMovedHz);
  const int reference_ms = in_old_reference.total_ms + in_reference.total_ms;
  std::printf(
      "[ switch ] %s: followed after %.0f ms of mixed audio; %d ms of the moved tone missing "
      "around the move (longest run %d ms); the plain reader pair: %d ms (the old output's %d, "
      "the new output's %d, longest %d ms)\n",
      layout.name, (followed_at - changed_at) * 1000, at_move.total_ms, at_move.longest_ms,
      reference_ms, in_old_reference.total_ms, in_reference.total_ms,
      std::max(in_old_reference.longest_ms, in_reference.longest_ms));
  EXPECT_LE(at_move.total_ms, reference_ms + 100);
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
    ::testing::Values(Layout{"tone at default latency, beside a tone", Player::tone, true, false},
                      Layout{"module-sine moved by the server", Player::sine_module, false, false},
                      Layout{"module-sine moved by the test", Player::sine_module, false, true},
                      Layout{"2 s player moved by the server", Player::long_buffer, false, false},
                      Layout{"2 s player moved by the test", Player::long_buffer, false, true}),
    [](const ::testing::TestParamInfo<Layout>& param) {
      std::string name;
      for (const char c : std::string(param.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

}  // namespace
