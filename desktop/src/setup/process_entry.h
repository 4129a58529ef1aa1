// The process entry's steps around `run`: the pending restart after an update, the start
// notice, and the failure path. Runs on the process's first thread.
#pragma once

#include <functional>
#include <string_view>

#include "app_error.h"
#include "base/result.h"

namespace app_lib {

inline constexpr const char* kUpdateRestartVariable = "PELLIX_UPDATE_RESTART";

// 1. When PELLIX_UPDATE_RESTART is set (any valid text, empty included): remove it from the
//    environment, write the restart notice to standard error and wait 1.5 s.
// 2. Write "Starting application..." to standard error.
// 3. Call `run`; on an error log "Application failed to start: {}" (target "Pellix").
// Returns the exit code: 0 after success, 1 after a failure.
int process_entry(const std::function<base::Status<AppError>()>& run);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace app_lib
