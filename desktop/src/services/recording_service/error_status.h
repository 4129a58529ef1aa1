// What the controller reads from a failed finalize or discard request: whether it ends the
// recording locally, and whether the meeting is gone. Both read the one status table of
// upload_failures.h. Pure functions; thread-safe.
#pragma once

#include "app_error.h"

namespace app_lib::recording_service {

// At finalize and discard only 400, 404, 409, 410 and 422 end a recording locally; 401, 403
// and 429 may pass and keep the session for a retry.
bool ends_locally(const AppError& error);

// 404 or 410: the meeting no longer exists on the server.
bool meeting_gone(const AppError& error);

}  // namespace app_lib::recording_service
