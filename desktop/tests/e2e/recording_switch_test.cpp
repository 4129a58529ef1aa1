// A change of the default output, and of the default input, during a recording in the real
// program under Xvfb, against the development back end on 127.0.0.1:8000. Two devices of one
// description (pipeline/switch_layouts.h): what the back end received must follow the move by
// the device's own name and hold both sources on both sides of it, missing at most 100 ms more
// of either than plain readers of the same devices in the same run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "e2e/recording_fixture.h"
#include "pipeline/switch_layouts.h"

using nlohmann::json;
using namespace std::chrono_literals;
using namespace pellix_test::bursts;

namespace {

class RecordingSwitchE2E : public e2e_test::RecordingProgramFixture,
                           public ::testing::WithParamInterface<SwitchLayout> {
 protected:
  std::string name() const override { return "pellix-switch"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!std::getenv("PELLIX_TEST_SERVICES") || std::system("pactl info >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs the test services' PulseAudio daemon (scripts/lib/services.sh)";
    }
  }

  // Records, makes the rig's move after 8 s and stops 8 s later: the meeting's audio, and where
  // the move came in it.
  std::vector<float> record_a_move(const SwitchRig& rig, double& moved_at_s) {
    std::string id;
    with_program([&] {
      sign_in();
      const auto start = mixed_samples();
      ASSERT_EQ(invoke("start_recording"), nullptr);
      const json state = invoke("get_recording_state");
      ASSERT_TRUE(state.is_object() && state["transcription_id"].is_string()) << state.dump();
      id = state["transcription_id"].get<std::string>();
      ASSERT_TRUE(mixed_for(start, 8.0)) << "the recording never reached 8 s of audio";
      const auto move = rig.move_command();
      moved_at_s = static_cast<double>(mixed_samples() - start) / 16'000.0;
      ASSERT_EQ(std::system(move.c_str()), 0);
      ASSERT_TRUE(e2e_test::eventually([&] { return capturing_from(rig.to); }, 60s));
      // An output left behind is listened to on, should the default come back to it.
      if (rig.input) {
        EXPECT_TRUE(e2e_test::eventually([&] { return !capturing_from(rig.from); }, 60s));
      } else {
        ASSERT_TRUE(mixed_for(start, moved_at_s + 1.0));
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
};

// Not run by default, but by scripts/stress. Run them with --gtest_also_run_disabled_tests.
TEST_P(RecordingSwitchE2E, DISABLED_TheDefaultMovingIsFollowedWithBothSources) {
  const SwitchLayout& layout = GetParam();
  if (layout.player == Player::sine_module && on_pipewire())
    GTEST_SKIP() << "PipeWire's pulse server has no module-sine";
  SwitchRig rig(layout);
  ASSERT_TRUE(rig.load());
  if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  // Connected before the recording: a player that asks for no latency (module-sine, a 2 s
  // buffer) has the twin it moves to render up to 2 s ahead, and a reader connected before
  // the move has the tone unbroken from where it came there.
  SwitchReaders readers(rig);
  ASSERT_TRUE(readers.ok());
  double moved_at_s = 0;
  const auto out = record_a_move(rig, moved_at_s);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(out.size(), 14u * 16'000u);
  std::cout << "[ switch ] " << layout.name << ": moved at " << moved_at_s << " s of "
            << out.size() / 16'000.0 << " s delivered\n";
  // Both sources from 2 s into the recording (past the streams' start) to the stop: what is
  // missing is the move's.
  expect_within_the_readers(layout.name, out, 2 * 16'000, readers);
  if (layout.staying_tone) {
    // Before the move the second output's tone is not recorded; after it, it is, from where
    // the moved one comes back, to where the recording ends.
    const auto staying_from = static_cast<std::size_t>((moved_at_s + 2.0) * 16'000);
    EXPECT_EQ(missing_tone(out, staying_from, kStayingHz).total_ms, 0);
    EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, kStayingHz, 16'000.0), 0.05);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordingSwitchE2E,
    ::testing::Values(
        SwitchLayout{"stereo tone beside a tone", Devices::stereo_sinks, Player::tone, true, false},
        SwitchLayout{"module-sine moved by the server", Devices::stereo_sinks, Player::sine_module,
                     false, false},
        SwitchLayout{"5.1 tone beside a tone", Devices::surround_sinks, Player::tone, true, false},
        SwitchLayout{"5.1 2 s player moved by the test", Devices::surround_sinks,
                     Player::long_buffer, false, true},
        SwitchLayout{"combined tone beside a tone", Devices::combine_sinks, Player::tone, true,
                     false},
        SwitchLayout{"combined 2 s player moved by the test", Devices::combine_sinks,
                     Player::long_buffer, false, true},
        SwitchLayout{"remapped microphones", Devices::remap_mics, Player::tone, false, false}),
    switch_layout_name);

}  // namespace
