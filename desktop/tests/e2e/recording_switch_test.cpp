// A change of the default output during a recording in the real program under Xvfb, against
// the development back end on 127.0.0.1:8000: two null sinks with the same description play a
// tone each, the default moves from one to the other (the server moves the first one's player
// with it), and what the back end received must follow the move by the sink's own name and
// hold the moved player's tone on both sides of it, losing no more of it than the new sink
// rendered before a stream could connect to its monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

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
constexpr double kStayingHz = 700.0;  // the second output's own player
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
    modules_ = std::make_unique<Modules>();
    for (const char* sink : {"pellix_twin_a", "pellix_twin_b"}) {
      ASSERT_TRUE(modules_->load(std::string("module-null-sink sink_name=") + sink +
                                 " sink_properties=device.description=Twin"));
    }
    ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_a"), 0);
    mic_ = std::make_unique<Tone>("pellix_mic_feed", kMicHz, 0.5f);
    moved_ = std::make_unique<Tone>("pellix_twin_a", kMovedHz, 0.5f);
    staying_ = std::make_unique<Tone>("pellix_twin_b", kStayingHz, 0.5f);
    ASSERT_TRUE(mic_->ok() && moved_->ok() && staying_->ok());
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    mic_.reset();
    moved_.reset();
    staying_.reset();
    if (!default_sink_.empty())
      (void)std::system(("pactl set-default-sink " + default_sink_).c_str());
    modules_.reset();
    e2e_test::ProgramFixture::TearDown();
  }

  std::string default_sink_;
  std::unique_ptr<Modules> modules_;
  std::unique_ptr<Tone> mic_, moved_, staying_;
};

// Not run by default, but by scripts/stress. Run it with --gtest_also_run_disabled_tests.
TEST_F(RecordingSwitchE2E, DISABLED_TheDefaultOutputMovingBetweenTwinsIsFollowedWithoutAShift) {
  std::string id;
  double moved_at_s = 0;
  with_program([&] {
    sign_in();
    const auto from = mixed_samples();
    ASSERT_EQ(invoke("start_recording"), nullptr);
    const json state = invoke("get_recording_state");
    ASSERT_TRUE(state.is_object() && state["transcription_id"].is_string()) << state.dump();
    id = state["transcription_id"].get<std::string>();
    ASSERT_TRUE(mixed_for(from, 8.0)) << "the recording never reached 8 s of audio";
    moved_at_s = static_cast<double>(mixed_samples() - from) / 16'000.0;
    ASSERT_EQ(std::system("pactl set-default-sink pellix_twin_b"), 0);
    ASSERT_TRUE(e2e_test::eventually([] { return capturing_from("pellix_twin_b.monitor"); }, 60s));
    EXPECT_TRUE(e2e_test::eventually([] { return !capturing_from("pellix_twin_a.monitor"); }, 60s));
    ASSERT_TRUE(mixed_for(from, moved_at_s + 8.0));
    ASSERT_EQ(invoke("stop_recording"), nullptr);
  });
  ASSERT_FALSE(HasFatalFailure());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  const auto out = e2e_test::wav_samples(meeting->wav_path, 0, meeting->pcm_bytes / 2);
  ASSERT_GE(out.size(), 14u * 16'000u);

  // The moved player from 2 s into the recording (past the streams' start) to the stop: what is
  // missing is the move's. Before the move the second output's tone is not recorded; after it,
  // it is, from where the moved one comes back.
  const auto moved = missing_tone(out, 2 * 16'000, kMovedHz);
  const auto staying_from = static_cast<std::size_t>((moved_at_s + 2.0) * 16'000);
  const auto staying = missing_tone(out, staying_from, kStayingHz);
  const auto mic = missing_tone(out, 2 * 16'000, kMicHz);
  std::cout << "[ switch ] moved at " << moved_at_s << " s of " << out.size() / 16'000.0
            << " s delivered: " << moved.total_ms << " ms of the moved tone missing (longest run "
            << moved.longest_ms << " ms), the microphone " << mic.total_ms << " ms\n";
  // The second output's render-ahead at the move (about 100 ms here) reaches no stream that
  // connects afterwards; under load the connection can come one render later.
  EXPECT_LE(moved.longest_ms, 250);
  EXPECT_EQ(staying.total_ms, 0);
  EXPECT_EQ(mic.total_ms, 0);
  // Its tone ends where the recording does, not earlier.
  EXPECT_GT(goertzel(out.data() + out.size() - 1'600, 1'600, kStayingHz, 16'000.0), 0.05);
}

}  // namespace
