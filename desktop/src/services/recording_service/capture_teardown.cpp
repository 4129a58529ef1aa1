/*
 * Checks that the failed pipeline's recording is still the current one, runs the discard or stop
 * callable, and turns its result into an outcome word. A failure is judged in a fixed order:
 * another teardown at work, a state that can be retried, a recording replaced meanwhile, and only
 * then the forced cleanup. The state lock is released before a callable runs.
 */
#include "services/recording_service/capture_teardown.h"

#include "base/log.h"

namespace app_lib::recording_service {

namespace log = base::log;

std::string handle_capture_failure(AppState& state, std::uint64_t generation,
                                   const TeardownOps& ops, CaptureStage stage, bool discard) {
  std::optional<std::string> transcription_id;
  bool current;
  {
    auto g = state.recording_state->read();
    // Copied before the teardown runs, so the event names the meeting as it was at the failure,
    // whatever happens to the state afterwards.
    transcription_id = g->transcription_id;
    current = g->generation == generation;
  }
  std::string outcome;
  if (!current) {
    outcome = "owned_elsewhere";
  } else {
    auto result = discard ? ops.discard_recording() : ops.stop_recording();
    if (result.ok()) {
      outcome = "ok";
    } else {
      const std::string text = result.error().to_string();
      // The match is on the error's wording: if that text changes, this case falls through to the
      // checks below.
      if (text.find("already in progress") != std::string::npos) {
        log::warn(
            kPipelineTarget,
            "[CAPTURE SENTINEL] Another teardown owns the session ({}); leaving cleanup to it",
            text);
        outcome = "owned_elsewhere";
      } else {
        bool retryable;
        {
          auto g = state.recording_state->read();
          retryable = g->finalization_failed || g->discard_failed;
          current = g->generation == generation;
        }
        if (retryable) {
          log::warn(kPipelineTarget,
                    "[CAPTURE SENTINEL] Teardown after capture failure failed ({}); leaving the "
                    "retryable finalize/discard state so the user can retry",
                    text);
          outcome = "retry_available";
        } else if (!current) {
          outcome = "owned_elsewhere";
        } else {
          log::error(kPipelineTarget,
                     "[CAPTURE SENTINEL] Teardown after capture failure failed ({}); forcing state "
                     "cleanup so the app is usable without a restart",
                     text);
          // The argument is keep_files: a failed finalize passes true, a failed discard false.
          ops.cleanup_recording_state(!discard);
          outcome = "forced";
        }
      }
    }
  }
  if (ops.emit) {
    ops.emit(
        "capture-failure-resolved",
        nlohmann::json{{"stage", std::string(to_string(stage))},
                       {"action", discard ? "discarded" : "finalized"},
                       {"cleanup", outcome},
                       {"transcription_id", transcription_id ? nlohmann::json(*transcription_id)
                                                             : nlohmann::json(nullptr)}});
  }
  return outcome;
}

}  // namespace app_lib::recording_service
