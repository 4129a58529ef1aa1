// The capture-failure teardown's outcomes.
#include "services/recording_service/capture_teardown.h"

#include <gtest/gtest.h>

namespace {

using namespace app_lib;
using namespace app_lib::recording_service;

// Runs handle_capture_failure against recorded operations and checks the outcome string, the order
// of the calls and the emitted payload. The callbacks built by ops() hold the fixture's pointer,
// so they read answer and set_failed_flag when they are called, not when ops() runs. Whatever a
// test puts in those fields or in state therefore steers the next teardown.
struct Teardown : ::testing::Test {
  std::shared_ptr<AppState> state = AppState::create();
  std::vector<std::string> calls;
  std::vector<nlohmann::json> resolved;
  base::Status<AppError> answer = base::ok();
  bool set_failed_flag = false;

  TeardownOps ops() {
    TeardownOps o;
    auto op = [this](const char* name) {
      return [this, name]() -> base::Status<AppError> {
        calls.push_back(name);
        // Set during the operation itself, so the flag is still false when the teardown begins and
        // only a look at it after the call can see it.
        if (set_failed_flag) state->recording_state->write()->finalization_failed = true;
        return answer;
      };
    };
    o.stop_recording = op("stop");
    o.discard_recording = op("discard");
    o.cleanup_recording_state = [this](bool keep) {
      calls.push_back(keep ? "cleanup keep" : "cleanup wipe");
    };
    o.emit = [this](const std::string& e, const nlohmann::json& p) {
      EXPECT_EQ(e, "capture-failure-resolved");
      resolved.push_back(p);
    };
    return o;
  }
};

TEST_F(Teardown, Outcomes) {
  struct Case {
    bool discard;
    std::optional<AppError> error;
    bool failed_flag;
    const char* outcome;
    std::vector<std::string> calls;
  };
  // The two AppError::recording rows differ in nothing but the message, yet one expects
  // "owned_elsewhere" with no cleanup and the other "forced" with one. In the forced rows the
  // cleanup keeps when discard is false and wipes when it is true.
  const Case cases[] = {
      {false, std::nullopt, false, "ok", {"stop"}},
      {true, std::nullopt, false, "ok", {"discard"}},
      {false,
       AppError::recording("Finalization already in progress"),
       false,
       "owned_elsewhere",
       {"stop"}},
      {false,
       AppError::transcription("Timeout waiting for audio pipeline to complete"),
       true,
       "retry_available",
       {"stop"}},
      {false,
       AppError::recording("No recording in progress"),
       false,
       "forced",
       {"stop", "cleanup keep"}},
      {true,
       AppError::transcription("Failed to discard recording (status: 500)"),
       false,
       "forced",
       {"discard", "cleanup wipe"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    // All rows share one state: without this reset, the flag raised by the "retry_available" row
    // would still stand in the "forced" rows after it.
    state->recording_state->write()->finalization_failed = false;
    answer =
        c.error ? base::Status<AppError>(base::Err(*c.error)) : base::Status<AppError>(base::ok());
    set_failed_flag = c.failed_flag;
    EXPECT_EQ(handle_capture_failure(*state, 0, ops(), CaptureStage::mid, c.discard), c.outcome);
    EXPECT_EQ(calls, c.calls) << c.outcome;
  }
}

TEST_F(Teardown, ReportsTheIdReadBeforeTheEnd) {
  state->recording_state->write()->transcription_id = "t-1";
  handle_capture_failure(*state, 0, ops(), CaptureStage::mid, false);
  // The lambda is an argument, so it clears the id before the teardown's body starts, and the
  // second payload has a null id.
  handle_capture_failure(
      *state, 0,
      [&] {
        auto o = ops();
        state->recording_state->write()->transcription_id.reset();
        return o;
      }(),
      CaptureStage::start, true);
  ASSERT_EQ(resolved.size(), 2u);
  // nlohmann::json sorts object keys by default, so the dumped text can be compared whole.
  EXPECT_EQ(resolved[0].dump(),
            R"({"action":"finalized","cleanup":"ok","stage":"mid","transcription_id":"t-1"})");
  EXPECT_EQ(resolved[1].dump(),
            R"({"action":"discarded","cleanup":"ok","stage":"start","transcription_id":null})");
}

TEST_F(Teardown, ANewerRecordingIsLeftAlone) {
  // The failure passes 1 while the state is at 2, so neither stop, discard nor cleanup may run.
  state->recording_state->write()->generation = 2;
  EXPECT_EQ(handle_capture_failure(*state, 1, ops(), CaptureStage::mid, false), "owned_elsewhere");
  EXPECT_TRUE(calls.empty());
}

}  // namespace
