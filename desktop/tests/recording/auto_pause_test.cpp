// The automatic pause over a bare recording state and a headless application: it pauses only
// the recording it was armed for, while that one runs unpaused and is neither stopped nor
// discarded, and then emits the reminder; armed pauses run on threads of their own.
#include "services/recording_service/auto_pause.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "support/back_end_app.h"
#include "testing/eventually.h"

namespace {

namespace rs = app_lib::recording_service;
using pellix_test::eventually;

class AutoPauseTest : public pellix_test::BackEndAppTest {
 protected:
  void SetUp() override {
    pellix_test::BackEndAppTest::SetUp();
    if (HasFatalFailure()) return;
    ::setenv("PELLIX_AUTO_PAUSE_SECS", "0", 1);
    ASSERT_TRUE(handle()
                    .listen("show-auto-pause-reminder",
                            [this](const nlohmann::json&) { reminders_.fetch_add(1); })
                    .ok());
  }
  void TearDown() override {
    ::unsetenv("PELLIX_AUTO_PAUSE_SECS");
    pellix_test::BackEndAppTest::TearDown();
  }

  // A running recording of generation `generation`.
  void recording(std::uint64_t generation) {
    auto s = state_->write();
    s->generation = generation;
    s->is_recording = true;
    s->is_paused = false;
    s->is_finalizing = false;
    s->is_discarding = false;
  }
  bool paused() const { return state_->read()->is_paused; }

  std::shared_ptr<base::RwLock<app_lib::RecordingState>> state_ =
      std::make_shared<base::RwLock<app_lib::RecordingState>>();
  std::atomic<int> reminders_{0};
};

TEST_F(AutoPauseTest, PausesTheRunningRecordingItWasArmedFor) {
  recording(4);
  rs::run_auto_pause(*state_, handle(), 4);
  EXPECT_TRUE(paused());
  EXPECT_TRUE(eventually([&] { return reminders_.load() == 1; }));
  EXPECT_TRUE(logged("⏲️ [AUTO-PAUSE] Meeting ended — auto-pause armed (0ns)"));
  EXPECT_TRUE(logged("Recording paused"));
}

TEST_F(AutoPauseTest, LeavesEveryOtherRecordingAlone) {
  struct Case {
    const char* name;
    void (*change)(app_lib::RecordingState&);
    const char* line;
  };
  const Case cases[] = {
      {"a later recording", [](app_lib::RecordingState& s) { s.generation = 5; },
       "Nothing to pause (is_recording=false, is_paused=false)"},
      {"already paused", [](app_lib::RecordingState& s) { s.is_paused = true; },
       "Nothing to pause (is_recording=true, is_paused=true)"},
      {"ended", [](app_lib::RecordingState& s) { s.is_recording = false; },
       "Nothing to pause (is_recording=false, is_paused=false)"},
      {"being stopped", [](app_lib::RecordingState& s) { s.is_finalizing = true; },
       "Recording ended before auto-pause could apply: Recording error: No recording in "
       "progress"},
      {"being discarded", [](app_lib::RecordingState& s) { s.is_discarding = true; },
       "Recording ended before auto-pause could apply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording(4);
    c.change(*state_->write());
    const bool paused_before = paused();
    rs::run_auto_pause(*state_, handle(), 4);
    EXPECT_EQ(paused(), paused_before);
    EXPECT_TRUE(logged(c.line));
  }
  // A cancelled pause does nothing either.
  recording(4);
  std::stop_source cancelled;
  cancelled.request_stop();
  rs::run_auto_pause(*state_, handle(), 4, cancelled.get_token());
  EXPECT_FALSE(paused());
  EXPECT_EQ(reminders_.load(), 0);
}

TEST_F(AutoPauseTest, ArmedPausesRunOnTheirOwnThreadsAndEndWithTheirOwner) {
  {
    rs::AutoPauses pauses(state_);
    recording(7);
    pauses.arm(handle());
    EXPECT_TRUE(eventually([&] { return paused(); }));
    EXPECT_TRUE(eventually([&] { return reminders_.load() == 1; }));
    // After a cancel the next recording is armed anew.
    pauses.cancel();
    recording(8);
    pauses.arm(handle());
    EXPECT_TRUE(eventually([&] { return paused(); }));
    // One that waits "forever" is cancelled with its owner.
    ::setenv("PELLIX_AUTO_PAUSE_SECS", "18446744073709551615", 1);
    recording(9);
    pauses.arm(handle());
  }
  EXPECT_FALSE(paused());
  EXPECT_TRUE(eventually([&] { return reminders_.load() == 2; }));
}

}  // namespace
