// Upload failure classification: whether a failed chunk upload (or meeting request) is worth
// another attempt. The AppError's own HTTP status decides, through one table in the .cpp; an
// error without a status but with a transport kind (timeout, refused, reset, TLS, DNS) is
// transient. Only an error that carries neither (one made before or outside a request) is
// judged by its lower-cased display text: "status: " and the code, or "timeout",
// "connection", "network".
//
//   permanent client status 400 404 410 422      -> not retried ("Permanent chunk error" warning)
//   transient 401 403 408 409 425 429 500 502 503 504, any transport kind -> retried
//   non-retryable server status 501 505          -> not retried ("Non-retryable server status")
//   anything else                                 -> retried ("Unknown error class" warning)
//
// A chunk that is not retried is not deleted: the delivery keeps its file aside in the store's
// "rejected/" folder and counts its seconds as refused (chunk_delivery.h).
//
// Also purge_failed_chunks, which empties a recording's failed-chunk backlog.
// The predicates are pure and thread-safe; purge runs under the caller's RecordingState lock.
#pragma once

#include "app_error.h"
#include "services/recording_state.h"

namespace app_lib::recording_service {

inline constexpr const char* kRecordingServiceTarget = "app_lib::services::recording_service";

bool is_client_error(const AppError& error);            // 400 401 403 404 409 410 422 429
bool is_permanent_client_error(const AppError& error);  // 400 404 410 422
bool is_transient_error(const AppError& error);
// The decision for a failed chunk; logs the warnings named above.
bool should_retry_chunk(const AppError& error);

// Takes the chunk store out of `state` (wiping its chunk files when `wipe_disk`), then empties
// the in-memory queue, logging "Purged {} failed chunks from memory ({} disk)" when it held any.
// The caller holds the RecordingState write lock.
void purge_failed_chunks(RecordingState& state, bool wipe_disk);

}  // namespace app_lib::recording_service
