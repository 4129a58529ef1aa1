// A change of the default output, and of the default input, during a recording in the real
// program under Xvfb, against the development back end on 127.0.0.1:8000. Two devices of one
// description each: what the back end received must follow the move by the device's own name
// and hold the sound on both sides of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "e2e/recording_fixture.h"
#include "pipeline/bursts.h"

using nlohmann::json;
using namespace std::chrono_literals;
using namespace pellix_test::bursts;

namespace {

std::string first_line(std::string text) { return text.substr(0, text.find('\n')); }

constexpr double kMovedHz = 1000.0;   // the first output's player, which the move takes along
constexpr double kStayingHz = 700.0;  // a player that stays on its output
constexpr double kMicHz = 400.0;      // the microphone: a whole number of cycles in 10 ms

class RecordingSwitchE2E : public e2e_test::RecordingProgramFixture {
 protected:
  std::string name() const override { return "pellix-switch"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
    default_sink_ = first_line(pactl_output("get-default-sink"));
    default_source_ = first_line(pactl_output("get-default-source"));
    modules_ = std::make_unique<Modules>();
  }

  void TearDown() override {
    players_.clear();
    if (!default_sink_.empty())
      (void)std::system(("pactl set-default-sink " + default_sink_).c_str());
    if (!default_source_.empty())
      (void)std::system(("pactl set-default-source " + default_source_).c_str());
    modules_.reset();
    e2e_test::ProgramFixture::TearDown();
  }

  void play(const char* sink, double hz) {
    players_.push_back(std::make_unique<Tone>(sink, hz, 0.5f));
    ASSERT_TRUE(players_.back()->ok()) << sink;
  }

  // Records, moves the default (`pactl command` to `to`, whose stream must replace the one of
  // `from`) after 8 s and stops 8 s later: the meeting's audio, and where the move came in it.
  std::vector<float> record_a_move(const std::string& command, const std::string& from,
                                   const std::string& to, double& moved_at_s) {
    std::string id;
    with_program([&] {
      sign_in();
      const auto start = mixed_samples();
      ASSERT_EQ(invoke("start_recording"), nullptr);
      const json state = invoke("get_recording_state");
      ASSERT_TRUE(state.is_object() && state["transcription_id"].is_string()) << state.dump();
      id = state["transcription_id"].get<std::string>();
      ASSERT_TRUE(mixed_for(start, 8.0)) << "the recording never reached 8 s of audio";
      moved_at_s = static_cast<double>(mixed_samples() - start) / 16'000.0;
      const auto target = to.substr(0, to.rfind(".monitor"));
      ASSERT_EQ(std::system(("pactl " + command + " " + target).c_str()), 0);
      ASSERT_TRUE(e2e_test::eventually([&] { return capturing_from(to); }, 60s));
      // An output left behind is listened to on, should the default come back to it.
      if (from.ends_with(".monitor")) {
        ASSERT_TRUE(mixed_for(start, moved_at_s + 1.0));
      } else {
        EXPECT_TRUE(e2e_test::eventually([&] { return !capturing_from(from); }, 60s));
      }
      ASSERT_TRUE(mixed_for(start, moved_at_s + 8.0));
      ASSERT_EQ(invoke("stop_recording"), nullptr);
    });
    if (HasFatalFailure()) return {};
    const auto meeting = backend_->meeting(id);
    if (!meeting) {
      ADD_FAILURE() << "the back end holds no meeting " << id;
      return {};
    }
    return e2e_test::wav_samples(meeting->wav_path, 0, meeting->pcm_bytes / 2);
  }

  std::string default_sink_, default_source_;
  std::unique_ptr<Modules> modules_;
  std::vector<std::unique_ptr<Tone>> players_;
};

// Not run by default, but by scripts/stress. Run them with --gtest_also_run_disabled_tests.

// Two null sinks of one description play a tone each; the default output moves from one to the
// other, and the server moves the first one's player with it.
TEST_F(RecordingSwitchE2E, DISABLED_TheDefaultOutputMovingBetweenTwinsIsFollowed) {
  for (const char* sink : {"pellix_twin_a", "pellix_twin_b"}) {
    ASSERT_TRUE(modules_->load(std::string("module-null-sink sink_name=") + sink +
                               " sink_properties=device.description=Twin"));
  }
  ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_a"), 0);
  play("pellix_mic_feed", kMicHz);
  play("pellix_twin_a", kMovedHz);
  play("pellix_twin_b", kStayingHz);
  if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  double moved_at_s = 0;
  const auto out = record_a_move("set-default-sink", "pellix_twin_a.monitor",
                                 "pellix_twin_b.monitor", moved_at_s);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(out.size(), 14u * 16'000u);

  // The moved player from 2 s into the recording (past the streams' start) to the stop: what is
  // missing is the move's. Before the move the second output's tone is not recorded; after it,
  // it is, from where the moved one comes back.
  const auto moved = missing_tone(out, 2 * 16'000, kMovedHz);
  const auto staying_from = static_cast<std::size_t>((moved_at_s + 2.0) * 16'000);
  const auto staying = missing_tone(out, staying_from, kStayingHz);
  const auto mic = missing_tone(out, 2 * 16'000, kMicHz);
  std::cout << "[ switch ] output moved at " << moved_at_s << " s of " << out.size() / 16'000.0
            << " s delivered: " << moved.total_ms << " ms of the moved tone missing (longest run "
            << moved.longest_ms << " ms), the microphone " << mic.total_ms << " ms\n";
  // The second output is listened to before the move, so that its render at the move is kept.
  EXPECT_LE(moved.total_ms, 100);
  EXPECT_EQ(staying.total_ms, 0);
  EXPECT_EQ(mic.total_ms, 0);
  // Its tone ends where the recording does, not earlier.
  EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, kStayingHz, 16'000.0), 0.05);
}

// A player that asks for no latency (the server's module-sine, as a media player with a long
// buffer) moves with the default from one output to its twin, into which nothing else plays:
// the twin renders up to 2 s ahead at the move. A plain reader of the twin, connected before
// the move in the same run, has the tone unbroken from where it came there.
TEST_F(RecordingSwitchE2E, DISABLED_AModuleSineMovedWithTheDefaultOutputKeepsItsTone) {
  if (on_pipewire()) GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
  for (const char* sink : {"pellix_twin_a", "pellix_twin_b"}) {
    ASSERT_TRUE(modules_->load(std::string("module-null-sink sink_name=") + sink +
                               " sink_properties=device.description=Twin"));
  }
  ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_a"), 0);
  ASSERT_TRUE(modules_->load("module-sine sink=pellix_twin_a frequency=1000"));
  play("pellix_mic_feed", kMicHz);
  if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  PlainReader reference("pellix_twin_b.monitor");
  ASSERT_TRUE(reference.ok());
  double moved_at_s = 0;
  const auto out = record_a_move("set-default-sink", "pellix_twin_a.monitor",
                                 "pellix_twin_b.monitor", moved_at_s);
  const auto& plain = reference.stop();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(out.size(), 14u * 16'000u);
  const auto moved = missing_tone(out, 2 * 16'000, kMovedHz);
  const auto in_reference = missing_tone(plain, 0, kMovedHz);
  const auto mic = missing_tone(out, 2 * 16'000, kMicHz);
  std::cout << "[ switch ] module-sine: output moved at " << moved_at_s << " s of "
            << out.size() / 16'000.0 << " s delivered: " << moved.total_ms
            << " ms of the moved tone missing (longest run " << moved.longest_ms
            << " ms), the plain reader of the new output " << in_reference.total_ms
            << " ms, the microphone " << mic.total_ms << " ms\n";
  EXPECT_LE(moved.total_ms, 100);
  EXPECT_EQ(in_reference.longest_ms, 0);
  EXPECT_EQ(mic.total_ms, 0);
  EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, kMovedHz, 16'000.0), 0.05);
}

// Two microphones of one description, each fed the same tone by a sink of its own; the
// default input moves from one to the other while the microphone is the system default.
TEST_F(RecordingSwitchE2E, DISABLED_TheDefaultInputMovingBetweenTwinsIsFollowedWithoutALoss) {
  const bool pipewire = on_pipewire();
  for (const std::string side : {"a", "b"}) {
    const auto feed = "pellix_twin_feed_" + side, mic = "pellix_twin_mic_" + side;
    ASSERT_TRUE(modules_->load("module-null-sink sink_name=" + feed +
                               " channels=1 channel_map=front-left"));
    // Under PipeWire, which runs a remapped source as a loopback, a source node of its own as
    // it presents a sound card's microphone (load_pipewire_mic).
    ASSERT_TRUE(pipewire
                    ? modules_->load("module-null-sink sink_name=" + mic +
                                     " media.class=Audio/Source/Virtual channels=1"
                                     " channel_map=front-left"
                                     " sink_properties=device.description=TwinMicrophone") &&
                          link_ports(feed + ":monitor_FL", mic + ":input_FL")
                    : modules_->load("module-remap-source source_name=" + mic + " master=" + feed +
                                     ".monitor"
                                     " source_properties=device.description=TwinMicrophone"));
    play(feed.c_str(), kMicHz);
  }
  ASSERT_TRUE(e2e_test::eventually([] {
    return std::system("pactl set-default-source pellix_twin_mic_a") == 0 &&
           first_line(pactl_output("get-default-source")) == "pellix_twin_mic_a";
  }));
  play("pellix_speakers", kStayingHz);
  if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  double moved_at_s = 0;
  const auto out =
      record_a_move("set-default-source", "pellix_twin_mic_a", "pellix_twin_mic_b", moved_at_s);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(out.size(), 14u * 16'000u);

  // The same tone on both microphones: what is missing of it is the move's. The old stream
  // runs on until what it delivered reaches the new one's first capture, so nothing need be.
  const auto mic = missing_tone(out, 2 * 16'000, kMicHz);
  const auto system = missing_tone(out, 2 * 16'000, kStayingHz);
  std::cout << "[ switch ] input moved at " << moved_at_s << " s of " << out.size() / 16'000.0
            << " s delivered: " << mic.total_ms << " ms of the microphone missing (longest run "
            << mic.longest_ms << " ms), the system audio " << system.total_ms << " ms\n";
  EXPECT_LE(mic.longest_ms, 100);
  EXPECT_EQ(system.total_ms, 0);
  EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, kMicHz, 16'000.0), 0.05);
}

}  // namespace
