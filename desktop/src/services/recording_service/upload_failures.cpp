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

template <std::size_t N>
bool contains_any(const std::string& text, const std::array<std::string_view, N>& needles) {
  for (const auto needle : needles) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 8> kClient = {"status: 400", "status: 401", "status: 403",
                                                     "status: 404", "status: 409", "status: 410",
                                                     "status: 422", "status: 429"};
constexpr std::array<std::string_view, 4> kPermanent = {"status: 400", "status: 404", "status: 410",
                                                        "status: 422"};
constexpr std::array<std::string_view, 13> kTransient = {
    "status: 401", "status: 403", "status: 408", "status: 409", "status: 425",
    "status: 429", "status: 500", "status: 502", "status: 503", "status: 504",
    "timeout",     "connection",  "network"};
constexpr std::array<std::string_view, 2> kNonRetryableServer = {"status: 501", "status: 505"};

// The classes of an HTTP status, in one table.
struct StatusClass {
  int status;
  bool client;     // a 4xx the back end uses for this request
  bool permanent;  // sending it again cannot help
  bool transient;  // it may pass
};
constexpr std::array<StatusClass, 16> kStatusTable = {{
    {400, true, true, false},
    {401, true, false, true},
    {403, true, false, true},
    {404, true, true, false},
    {408, false, false, true},
    {409, true, false, true},
    {410, true, true, false},
    {422, true, true, false},
    {425, false, false, true},
    {429, true, false, true},
    {500, false, false, true},
    {502, false, false, true},
    {503, false, false, true},
    {504, false, false, true},
    {501, false, false, false},
    {505, false, false, false},
}};

const StatusClass* status_class(int status) {
  for (const auto& c : kStatusTable) {
    if (c.status == status) return &c;
  }
  return nullptr;
}

bool non_retryable_server(const AppError& error) {
  if (const auto status = error.http_status()) return *status == 501 || *status == 505;
  if (error.transport()) return false;
  return contains_any(lowered(error), kNonRetryableServer);
}

}  // namespace

// The error's own status or transport kind decides; the display text is searched only for an
// error that carries neither (one made before or outside a request).
bool is_client_error(const AppError& error) {
  if (const auto status = error.http_status()) {
    const auto* c = status_class(*status);
    return c && c->client;
  }
  if (error.transport()) return false;
  return contains_any(lowered(error), kClient);
}
bool is_permanent_client_error(const AppError& error) {
  if (const auto status = error.http_status()) {
    const auto* c = status_class(*status);
    return c && c->permanent;
  }
  if (error.transport()) return false;
  return contains_any(lowered(error), kPermanent);
}
bool is_transient_error(const AppError& error) {
  if (const auto status = error.http_status()) {
    const auto* c = status_class(*status);
    return c && c->transient;
  }
  if (error.transport()) return true;  // a timeout, a refused or reset connection, TLS, DNS
  return contains_any(lowered(error), kTransient);
}

bool should_retry_chunk(const AppError& error) {
  if (is_permanent_client_error(error)) {
    base::log::warn(kTarget, "Permanent chunk error, will discard this chunk only: {}",
                    error.to_string());
    return false;
  }
  if (is_transient_error(error)) return true;
  if (non_retryable_server(error)) {
    base::log::warn(kTarget, "Non-retryable server status, discarding this chunk only: {}",
                    error.to_string());
    return false;
  }
  base::log::warn(kTarget, "Unknown error class, treating as transient: {}", error.to_string());
  return true;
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
