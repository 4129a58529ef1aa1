// What the controller reads from a failed meeting request: its HTTP status, and whether that
// status ends the recording locally. Pure functions; thread-safe.
#pragma once

#include <optional>

#include "app_error.h"

namespace app_lib::recording_service {

// The HTTP status a back-end error carries; for an error made without one, the status its
// text names ("... status: 404 Not Found" or "(status: 404 ..."). Nothing for a transport error.
std::optional<int> status_of(const AppError& error);

// At finalize and discard only 400, 404, 409, 410 and 422 end a recording locally; 401, 403
// and 429 may pass and keep the session for a retry.
bool ends_locally(const AppError& error);

// 404 or 410: the meeting no longer exists on the server.
bool meeting_gone(const AppError& error);

}  // namespace app_lib::recording_service
