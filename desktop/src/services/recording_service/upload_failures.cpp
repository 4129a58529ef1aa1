#include "services/recording_service/upload_failures.h"

#include <glib.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "services/recording_service/chunk_persistence.h"

namespace app_lib::recording_service {
namespace {

constexpr const char* kTarget = kRecordingServiceTarget;

// The display text with the full Unicode lower-case mapping.
std::string lowered(const AppError& error) {
  const std::string text = error.to_string();
  std::unique_ptr<gchar, decltype(&g_free)> down(
      g_utf8_strdown(text.c_str(), static_cast<gssize>(text.size())), g_free);
  return down ? std::string(down.get()) : text;
}

// How one known status fails an upload, and how it ends a finalize or discard.
// Upload: not retried (permanent), retried (transient), refused by the server (not retried).
// Ending: the recording keeps its session for a retry (kept), ends locally, or ends locally
// because the meeting is gone.
enum class Upload { permanent, transient, refused };
enum class Ending { kept, ends_locally, meeting_gone };

struct StatusRow {
  int status;
  bool client;  // a 4xx the back end answers these requests with
  Upload upload;
  Ending ending;
};

// The one table of failure statuses (the header shows it laid out).
constexpr std::array<StatusRow, 16> kStatusTable = {{
    {.status = 400, .client = true, .upload = Upload::permanent, .ending = Ending::ends_locally},
    {.status = 401, .client = true, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 403, .client = true, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 404, .client = true, .upload = Upload::permanent, .ending = Ending::meeting_gone},
    {.status = 408, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 409, .client = true, .upload = Upload::transient, .ending = Ending::ends_locally},
    {.status = 410, .client = true, .upload = Upload::permanent, .ending = Ending::meeting_gone},
    {.status = 422, .client = true, .upload = Upload::permanent, .ending = Ending::ends_locally},
    {.status = 425, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 429, .client = true, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 500, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 502, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 503, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 504, .client = false, .upload = Upload::transient, .ending = Ending::kept},
    {.status = 501, .client = false, .upload = Upload::refused, .ending = Ending::kept},
    {.status = 505, .client = false, .upload = Upload::refused, .ending = Ending::kept},
}};

// The words that make a status-less text a transient upload failure.
constexpr std::array<std::string_view, 3> kTransientWords = {"timeout", "connection", "network"};

const StatusRow* row_of(int status) {
  for (const auto& row : kStatusTable) {
    if (row.status == status) return &row;
  }
  return nullptr;
}

void add_row(FailureClass& into, const StatusRow& row) {
  into.client |= row.client;
  into.permanent |= row.upload == Upload::permanent;
  into.transient |= row.upload == Upload::transient;
  into.server_refused |= row.upload == Upload::refused;
  into.ends_locally |= row.ending != Ending::kept;
  into.meeting_gone |= row.ending == Ending::meeting_gone;
}

}  // namespace

FailureClass classify_failure(const AppError& error) {
  FailureClass found;
  if (const auto status = error.http_status()) {
    if (const auto* row = row_of(*status)) add_row(found, *row);
    return found;
  }
  if (error.transport()) {
    found.transient = true;  // a timeout, a refused or reset connection, TLS, DNS
    return found;
  }
  // Made before or outside a request: a code counts wherever it stands in the text.
  const std::string text = lowered(error);
  for (const auto& row : kStatusTable) {
    if (text.find("status: " + std::to_string(row.status)) != std::string::npos) {
      add_row(found, row);
    }
  }
  for (const auto word : kTransientWords) {
    if (text.find(word) != std::string::npos) found.transient = true;
  }
  return found;
}

bool is_permanent_client_status(int status) {
  const auto* row = row_of(status);
  return row && row->upload == Upload::permanent;
}

bool is_client_error(const AppError& error) { return classify_failure(error).client; }
bool is_permanent_client_error(const AppError& error) { return classify_failure(error).permanent; }
bool is_transient_error(const AppError& error) { return classify_failure(error).transient; }

bool should_retry_chunk(const AppError& error) {
  const FailureClass failure = classify_failure(error);
  if (failure.permanent) {
    base::log::warn(kTarget, "Permanent chunk error, will discard this chunk only: {}",
                    error.to_string());
    return false;
  }
  if (failure.transient) return true;
  if (failure.server_refused) {
    base::log::warn(kTarget, "Non-retryable server status, discarding this chunk only: {}",
                    error.to_string());
    return false;
  }
  base::log::warn(kTarget, "Unknown error class, treating as transient: {}", error.to_string());
  return true;
}

bool is_refusal_status(int status) {
  if (status >= 300 && status < 400) return true;
  return status >= 400 && status < 500 && row_of(status) == nullptr;
}

bool is_sign_in_refusal(const AppError& error) { return error.http_status() == 401; }

bool answers_alike_every_attempt(int status) { return status == 401 || is_refusal_status(status); }

DeliveryStall stall_of(const AppError& error) {
  if (is_sign_in_refusal(error)) return DeliveryStall::sign_in;
  if (const auto status = error.http_status(); status && is_refusal_status(*status))
    return DeliveryStall::refused;
  return DeliveryStall::offline;
}

void purge_failed_chunks(RecordingState& state, bool wipe_disk) {
  const std::shared_ptr<ChunkStore> store = std::move(state.chunk_store);
  state.chunk_store.reset();
  if (store && wipe_disk) clear_failed_chunks(*store);
  if (state.failed_chunk_queue.empty()) return;
  base::log::warn(kTarget, "Purged {} failed chunks from memory ({} disk)",
                  state.failed_chunk_queue.size(), wipe_disk ? "wiped" : "kept on");
  state.failed_chunk_queue.clear();
}

}  // namespace app_lib::recording_service
