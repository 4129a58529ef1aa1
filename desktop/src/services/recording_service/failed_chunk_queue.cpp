// ChunkDelivery, part one: the failed-chunk queue, its files and the retry pass.
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "base/log.h"
#include "base/runtime.h"
#include "services/recording_service/chunk_delivery.h"
#include "utils/api_urls.h"

namespace app_lib::recording_service {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = kRecordingServiceTarget;

void sort_by_capture_time(std::vector<FailedChunk>& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const FailedChunk& a, const FailedChunk& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Serialises the retry passes of one generation.
class ChunkDelivery::PassGate {
 public:
  PassGate(ChunkDelivery& delivery, std::uint64_t generation) : delivery_(delivery), generation_(generation) {
    base::MutexLock lock(delivery_.pass_mutex_);
    delivery_.pass_done_.wait(lock.native(), [&]() REQUIRES(delivery_.pass_mutex_) {
      return delivery_.passes_running_.count(generation_) == 0;
    });
    delivery_.passes_running_.insert(generation_);
  }
  ~PassGate() {
    {
      base::MutexLock lock(delivery_.pass_mutex_);
      delivery_.passes_running_.erase(generation_);
    }
    delivery_.pass_done_.notify_all();
  }
  PassGate(const PassGate&) = delete;
  PassGate& operator=(const PassGate&) = delete;

 private:
  ChunkDelivery& delivery_;
  const std::uint64_t generation_;
};

ChunkDelivery::ChunkDelivery(std::shared_ptr<base::RwLock<RecordingState>> recording_state,
                             std::shared_ptr<TranscriptionService> transcription_service,
                             DeliveryOptions options)
    : state_(std::move(recording_state)),
      transcription_(std::move(transcription_service)),
      options_(std::move(options)) {}

std::uint64_t ChunkDelivery::now_unix_ms() {
  const auto since_epoch = options_.clock->system_now().time_since_epoch();
  const std::uint64_t now =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Strictly increasing within the process: two chunks queued in one millisecond (or under a
  // clock set back) still sort in the order they were queued.
  std::uint64_t last = last_stamp_.load();
  std::uint64_t stamp = 0;
  do {
    stamp = std::max(now, last + 1);
  } while (!last_stamp_.compare_exchange_weak(last, stamp));
  return stamp;
}

void ChunkDelivery::queue_failed_chunk(std::uint64_t generation, std::vector<float> samples,
                                       std::uint32_t retry_count) {
  FailedChunk chunk{std::move(samples), now_unix_ms(), retry_count, new_chunk_id(), std::nullopt};
  std::shared_ptr<ChunkStore> store;
  {
    const auto state = state_->read();
    if (state->generation != generation) {
      base::log::warn(kTarget, "[FAILED CHUNKS] Recording ended — not queuing a chunk of {} samples",
                      chunk.samples.size());
      return;
    }
    store = state->chunk_store;
  }
  std::optional<fs::path> tmp;
  if (store) {
    auto written = write_chunk_tmp(
        *store, chunk.chunk_id, {chunk.retry_count, chunk.captured_at_unix_ms, chunk.samples});
    if (written.ok()) tmp = std::move(written).value();
  }
  auto state = state_->write();
  if (state->generation != generation) {
    if (tmp) remove_quietly(*tmp);
    base::log::warn(kTarget, "[FAILED CHUNKS] Recording ended — not queuing a chunk of {} samples",
                    chunk.samples.size());
    return;
  }
  // Published under the lock, so that a refill never finds the file before the queue holds it.
  if (tmp && state->chunk_store == store) {
    auto published = publish_chunk_file(*tmp);
    if (published.ok()) chunk.file_path = std::move(published).value();
  }
  if (tmp && !chunk.file_path) remove_quietly(*tmp);
  if (state->failed_chunk_queue.size() < kFailedChunksInMemoryCap || !chunk.file_path) {
    state->failed_chunk_queue.push_back(std::move(chunk));
    base::log::warn(kTarget, "Added failed chunk to retry queue. Total in-memory: {}",
                    state->failed_chunk_queue.size());
  } else {
    base::log::info(kTarget, "[FAILED CHUNKS] In-memory cap reached ({}); chunk {} kept on disk only",
                    kFailedChunksInMemoryCap, chunk_id_text(chunk.chunk_id));
  }
}

std::size_t ChunkDelivery::refill_from_disk(std::uint64_t generation, const std::shared_ptr<ChunkStore>& store,
                                            const std::set<fs::path>& held, const char* log_line) {
  auto loaded = load_persisted_chunks(*store);
  std::erase_if(loaded, [&](const auto& entry) { return held.count(entry.first) > 0; });
  std::stable_sort(loaded.begin(), loaded.end(), [](const auto& a, const auto& b) {
    return a.second.captured_at_unix_ms < b.second.captured_at_unix_ms;
  });
  if (loaded.empty()) return 0;
  if (log_line) base::log::info(kTarget, fmt::runtime(log_line), loaded.size(), kFailedChunksInMemoryCap);
  auto state = state_->write();
  if (state->generation != generation || state->chunk_store != store) return loaded.size();
  std::set<fs::path> queued;
  for (const auto& chunk : state->failed_chunk_queue) {
    if (chunk.file_path) queued.insert(*chunk.file_path);
  }
  std::size_t added = 0;
  for (auto& [path, persisted] : loaded) {
    if (added == kFailedChunksInMemoryCap) break;
    if (queued.count(path)) continue;  // queued while the files were read: held once only
    state->failed_chunk_queue.push_back(FailedChunk{std::move(persisted.samples), persisted.captured_at_unix_ms,
                                                    persisted.retry_count, new_chunk_id(), path});
    ++added;
  }
  return loaded.size();
}

std::size_t ChunkDelivery::hydrate_failed_chunks(std::uint64_t generation) {
  std::shared_ptr<ChunkStore> store;
  std::set<fs::path> held;
  {
    const auto state = state_->read();
    if (state->generation != generation || !state->chunk_store) return 0;
    store = state->chunk_store;
  }
  return refill_from_disk(generation, store, held, "Hydrating {} failed chunks from disk (in-memory cap {})");
}

void ChunkDelivery::delete_file_if_stored(std::uint64_t generation, const std::optional<fs::path>& path) {
  if (!path) return;
  const auto state = state_->read();
  if (state->generation == generation && state->chunk_store) delete_chunk_file(*path);
}

PassOutcome ChunkDelivery::retry_failed_chunks(const shell::AppHandle& app, std::uint64_t generation,
                                               std::uint32_t max_retries, std::stop_token stop) {
  PassOutcome outcome;
  const PassGate gate(*this, generation);
  {
    const auto state = state_->read();
    if (state->generation != generation) return outcome;
    if (state->session_discarded) {
      base::log::info(kTarget, "Session discarded — skipping failed-chunk retries");
      return outcome;
    }
  }
  const std::string base_url = utils::get_api_base_url();

  std::vector<FailedChunk> batch;
  std::optional<std::string> transcription_id;
  std::shared_ptr<ChunkStore> store;
  {
    auto state = state_->write();
    if (state->generation != generation) return outcome;
    transcription_id = state->transcription_id;
    batch = std::move(state->failed_chunk_queue);
    state->failed_chunk_queue.clear();
    store = state->chunk_store;
  }
  outcome.ran = true;
  if (store) {
    std::set<fs::path> held;
    for (const auto& chunk : batch) {
      if (chunk.file_path) held.insert(*chunk.file_path);
    }
    refill_from_disk(generation, store, held, nullptr);
  }
  if (batch.empty()) return outcome;
  sort_by_capture_time(batch);  // oldest first: delivered in capture order

  if (!transcription_id) {
    // Nowhere to send them yet: they wait, in front of anything queued meanwhile.
    auto state = state_->write();
    if (state->generation == generation) {
      auto& queue = state->failed_chunk_queue;
      queue.insert(queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
      outcome.kept = batch.size();
    }
    outcome.ran = false;
    return outcome;
  }

  base::log::info(kTarget, "Retrying {} failed chunks", batch.size());
  std::vector<FailedChunk> requeue;
  std::size_t next = 0;
  for (; next < batch.size() && !stop.stop_requested(); ++next) {
    FailedChunk& chunk = batch[next];
    bool keep = false;
    for (std::uint32_t attempt = 0; attempt <= max_retries; ++attempt) {
      auto sent = transcription_->send_audio_chunk(app, chunk.samples, *transcription_id, base_url, stop);
      if (sent.ok()) {
        base::log::info(kTarget, "Successfully sent previously failed chunk on attempt {} (retry round {})",
                        attempt + 1, chunk.retry_count + 1);
        delete_file_if_stored(generation, chunk.file_path);
        ++outcome.sent;
        break;
      }
      const AppError& error = sent.error();
      base::log::error(kTarget, "Failed to send chunk on retry attempt {}: {}", attempt + 1, error.to_string());
      if (!should_retry_chunk(error)) {
        base::log::error(kTarget, "Error is not retryable, giving up on this chunk only: {}", error.to_string());
        base::log::error(kTarget, "Discarding offending chunk due to non-retryable error");
        delete_file_if_stored(generation, chunk.file_path);
        ++outcome.dropped;
        break;
      }
      if (attempt < max_retries && !stop.stop_requested()) {
        const auto wait = options_.backoff_base * (1LL << attempt);
        base::log::info(kTarget, "Waiting {}ms before retry attempt {}", wait.count(), attempt + 2);
        base::sleep_for(stop, wait);
        continue;
      }
      base::log::warn(kTarget, "Failed to send chunk after {} attempts (retry round {}), keeping in queue",
                      attempt + 1, chunk.retry_count + 1);
      ++chunk.retry_count;
      keep = true;
      break;
    }
    if (keep) {
      // Nothing newer overtakes a chunk that is still waiting: the rest keep their turn.
      requeue.push_back(std::move(chunk));
      ++next;
      break;
    }
  }
  for (; next < batch.size(); ++next) requeue.push_back(std::move(batch[next]));
  if (requeue.empty()) return outcome;

  auto state = state_->write();
  if (state->generation != generation) return outcome;  // the recording ended; its files stay
  base::log::warn(kTarget, "Re-queuing {} chunks that failed all retry attempts", requeue.size());
  outcome.kept = requeue.size();
  auto& queue = state->failed_chunk_queue;
  queue.insert(queue.end(), std::make_move_iterator(requeue.begin()), std::make_move_iterator(requeue.end()));
  return outcome;
}

bool ChunkDelivery::adopt_session_store(const shell::AppHandle& app, std::uint64_t generation,
                                        const std::string& transcription_id) {
  auto opened = ChunkStore::open(app.paths().data, transcription_id);
  if (!opened.ok()) {
    base::log::warn(kTarget, "[FAILED CHUNKS] chunk_store init failed: {}; failed chunks stay in memory",
                    opened.error().message());
    return false;
  }
  const std::shared_ptr<ChunkStore> store = std::move(opened).value();
  std::vector<ChunkId> memory_only;
  {
    auto state = state_->write();
    if (state->generation != generation || state->transcription_id != transcription_id) return false;
    if (state->chunk_store) return true;
    state->chunk_store = store;
    for (const auto& chunk : state->failed_chunk_queue) {
      if (!chunk.file_path) memory_only.push_back(chunk.chunk_id);
    }
  }
  std::size_t written = 0;
  for (const auto& id : memory_only) {
    PersistedChunk copy;
    {
      const auto state = state_->read();
      if (state->generation != generation) return true;
      const auto it = std::find_if(state->failed_chunk_queue.begin(), state->failed_chunk_queue.end(),
                                   [&](const FailedChunk& c) { return c.chunk_id == id && !c.file_path; });
      if (it == state->failed_chunk_queue.end()) continue;  // already taken by a pass
      copy = PersistedChunk{it->retry_count, it->captured_at_unix_ms, it->samples};
    }
    auto tmp = write_chunk_tmp(*store, id, view_of(copy));
    if (!tmp.ok()) continue;
    auto state = state_->write();
    const auto it = std::find_if(state->failed_chunk_queue.begin(), state->failed_chunk_queue.end(),
                                 [&](const FailedChunk& c) { return c.chunk_id == id && !c.file_path; });
    if (state->generation == generation && state->chunk_store == store && it != state->failed_chunk_queue.end()) {
      if (auto published = publish_chunk_file(*tmp); published.ok()) {
        it->file_path = std::move(published).value();
        ++written;
        continue;
      }
    }
    remove_quietly(*tmp);
  }
  base::log::info(kTarget, "[FAILED CHUNKS] Chunk store opened for the late session; {} chunk(s) written to disk",
                  written);
  return true;
}

}  // namespace app_lib::recording_service
