// The library entry `run` and `build_app`, which creates the Container, registers the
// plug-ins and hooks in their fixed order, builds the application context on an 8 MiB
// thread and builds the application. Everything here runs on the process's first thread.
#pragma once

#include <functional>

#include "app_error.h"
#include "base/log.h"
#include "base/result.h"

namespace app_lib {

inline constexpr const char* kAppBuilderTarget = "app_lib::setup::app_builder";

// Builds the application and runs its event loop; returns only when building fails.
base::Status<AppError> run();

// The logging settings: standard output and "pellix.log" in the log directory, Info and
// above, a file over 5,000,000 bytes at start is begun anew.
base::log::Settings log_settings();

// Runs `build` on a new thread with an 8 MiB stack and waits for it. Ends the process with
// exit code 101 when the thread cannot be created or `build` fails inside it.
void run_on_context_thread(const std::function<void()>& build);

}  // namespace app_lib
