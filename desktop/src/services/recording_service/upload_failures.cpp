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

constexpr std::array<std::string_view, 8> kClient = {
    "status: 400", "status: 401", "status: 403", "status: 404",
    "status: 409", "status: 410", "status: 422", "status: 429"};
constexpr std::array<std::string_view, 4> kPermanent = {"status: 400", "status: 404", "status: 410",
                                                        "status: 422"};
constexpr std::array<std::string_view, 13> kTransient = {
    "status: 401", "status: 403", "status: 408", "status: 409", "status: 425",
    "status: 429", "status: 500", "status: 502", "status: 503", "status: 504",
    "timeout",     "connection",  "network"};
constexpr std::array<std::string_view, 2> kNonRetryableServer = {"status: 501", "status: 505"};

}  // namespace

bool is_client_error(const AppError& error) { return contains_any(lowered(error), kClient); }
bool is_permanent_client_error(const AppError& error) { return contains_any(lowered(error), kPermanent); }
bool is_transient_error(const AppError& error) { return contains_any(lowered(error), kTransient); }

bool should_retry_chunk(const AppError& error) {
  if (is_permanent_client_error(error)) {
    base::log::warn(kTarget, "Permanent chunk error, will discard this chunk only: {}", error.to_string());
    return false;
  }
  if (is_transient_error(error)) return true;
  if (contains_any(lowered(error), kNonRetryableServer)) {
    base::log::warn(kTarget, "Non-retryable server status, discarding this chunk only: {}", error.to_string());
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
  base::log::warn(kTarget, "Purged {} failed chunks from memory ({} disk)", state.failed_chunk_queue.size(),
                  wipe_disk ? "wiped" : "kept on");
  state.failed_chunk_queue.clear();
}

}  // namespace app_lib::recording_service
