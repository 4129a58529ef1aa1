// Failure classification: what a failed chunk upload or meeting request means for the
// recording. One table in the .cpp, keyed by HTTP status, gives each known status its class for
// the upload (retried or not) and for finalize and discard (the recording ends on this machine
// or keeps its session for another try); every predicate below reads that table.
//
//   status  client  upload                       finalize / discard
//   400     yes     permanent                    ends locally
//   401     yes     transient                    kept for a retry
//   403     yes     transient                    kept for a retry
//   404     yes     permanent                    ends locally, meeting gone
//   408     no      transient                    kept for a retry
//   409     yes     transient                    ends locally
//   410     yes     permanent                    ends locally, meeting gone
//   422     yes     permanent                    ends locally
//   425     no      transient                    kept for a retry
//   429     yes     transient                    kept for a retry
//   500 502 503 504 transient                    kept for a retry
//   501 505         non-retryable server status  kept for a retry
//   any other status: no known class (an upload is retried with the "Unknown error class"
//   warning); of these a redirect or a 4xx is a refusal: the delivery sets the chunk aside once
//   it was answered so in kRefusalPasses passes in a row (and a 401 waits for a new sign-in)
//
// The error's own HTTP status picks its row. An error without a status but with a transport
// kind (timeout, refused, reset, TLS, DNS) is a transient upload failure of no row. Only an
// error that carries neither (one made before or outside a request) is judged by its display
// text, lower-cased: every row whose "status: " and code occurs in it applies, and "timeout",
// "connection" or "network" make it transient.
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

// The classes of a failure, read from the table (several rows may apply to a text).
struct FailureClass {
  bool client = false;          // a 4xx the back end answers these requests with
  bool permanent = false;       // upload: sending the chunk again cannot help
  bool transient = false;       // upload: another attempt may pass
  bool server_refused = false;  // upload: a server status that asks not to be retried
  bool ends_locally = false;    // finalize and discard: the recording ends on this machine
  bool meeting_gone = false;    // the meeting no longer exists on the server
};
FailureClass classify_failure(const AppError& error);

// The upload's permanent statuses, for the client's own attempts (it stops at once on them).
bool is_permanent_client_status(int status);

bool is_client_error(const AppError& error);            // 400 401 403 404 409 410 422 429
bool is_permanent_client_error(const AppError& error);  // 400 404 410 422
bool is_transient_error(const AppError& error);
// The decision for a failed chunk: permanent gives no ("Permanent chunk error" warning),
// transient yes, non-retryable server status no ("Non-retryable server status" warning),
// anything else yes ("Unknown error class" warning).
bool should_retry_chunk(const AppError& error);

// A status the service answers a chunk with however often it is sent again: a redirect
// (uploads are not re-sent elsewhere) or a 4xx of no known class (413 ...). A chunk refused so
// in kRefusalPasses passes in a row is set aside like a chunk refused for good.
inline constexpr std::uint32_t kRefusalPasses = 3;
bool is_refusal_status(int status);
// 401: the service no longer accepts the sign-in; the audio waits for a new one.
bool is_sign_in_refusal(const AppError& error);
// Statuses that an immediate new attempt would get again: a refusal, or 401.
bool answers_alike_every_attempt(int status);
// What a failed upload or session request means for the user while the audio waits.
DeliveryStall stall_of(const AppError& error);

// Takes the chunk store out of `state` (wiping its chunk files when `wipe_disk`), then empties
// the in-memory queue, logging "Purged {} failed chunks from memory ({} disk)" when it held any.
// The caller holds the RecordingState write lock.
void purge_failed_chunks(RecordingState& state, bool wipe_disk);

}  // namespace app_lib::recording_service
