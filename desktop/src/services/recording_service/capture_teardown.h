// The capture-failure teardown: ends a recording whose capture failed the way the pipeline
// chose (finalize or discard), decides who cleans up when that fails, and tells the pages with
// "capture-failure-resolved" {"action", "cleanup", "stage", "transcription_id"}.
//
// The recording service's stop, discard and clean-up come in as callables, so the teardown
// builds and is tested without it. The recording service runs `handle_capture_failure` as its
// own task from the pipeline's `handle_capture_failure` hook; nobody waits for it.
//
// A recording that is no longer the one whose pipeline failed (RecordingState's `generation`
// moved on) is left alone: nothing is stopped, discarded or cleaned up, and the outcome is
// "owned_elsewhere".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app_error.h"
#include "base/result.h"
#include "services/app_state.h"
#include "services/recording_service/pipeline_core.h"

namespace app_lib::recording_service {

struct TeardownOps {
  std::function<base::Status<AppError>()> stop_recording;
  std::function<base::Status<AppError>()> discard_recording;
  std::function<void(bool keep_files)> cleanup_recording_state;
  std::function<void(const std::string& event, const nlohmann::json& payload)> emit;
};

// Runs the teardown on the calling thread; answers the outcome ("ok", "owned_elsewhere",
// "retry_available", "forced").
std::string handle_capture_failure(AppState& state, std::uint64_t generation,
                                   const TeardownOps& ops, CaptureStage stage, bool discard);

}  // namespace app_lib::recording_service
