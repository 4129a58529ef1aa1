// ChunkDelivery, part one: the failed-chunk queue, its files and the retry pass.
#include <algorithm>
#include <filesystem>
#include <iterator>

#include "base/log.h"
#include "base/runtime.h"
#include "services/recording_service/chunk_delivery.h"

namespace app_lib::recording_service {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = kRecordingServiceTarget;

// Stable, so chunks with equal stamps keep the order they were given in: stamps 5a, 3, 5b become
// 3, 5a, 5b.
void sort_by_capture_time(std::vector<FailedChunk>& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const FailedChunk& a, const FailedChunk& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
}

// For temporary files that are being given up: a failure is ignored because there is nothing
// further to do with it.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Serialises the retry passes of one generation.
class ChunkDelivery::PassGate {
 public:
  // Waits until no other gate of this generation exists, then registers its own; other generations
  // do not block it. pass_mutex_ is held only for the registration, so the holder can lock it
  // again during the pass. A thread that already holds a gate must not open a second one for the
  // same generation, as it would wait for itself.
  PassGate(ChunkDelivery& delivery, std::uint64_t generation)
      : delivery_(delivery), generation_(generation) {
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
    // Wakes all waiters, because they may wait for different generations and a single wake-up
    // could reach one that still cannot go on.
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
  // A clock set before 1970 counts as 0; casting the negative number would give a huge stamp that
  // all later ones had to exceed.
  const std::uint64_t now =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Strictly increasing within the process: two chunks queued in one millisecond (or under a
  // clock set back) still sort in the order they were queued.
  std::uint64_t last = last_stamp_.load();
  std::uint64_t stamp = 0;
  // Takes the clock's time or one more than the last stamp, whichever is greater: after 1000, a
  // clock at 1000 gives 1001, and one set back to 400 gives 1002. When another thread stored a
  // stamp first, the exchange reloads last and the stamp is worked out again.
  do {
    stamp = std::max(now, last + 1);
  } while (!last_stamp_.compare_exchange_weak(last, stamp));
  return stamp;
}

// Writes the chunk to a temporary file, marks its final name as in flight and only then renames
// it. On success the chunk has a file_path; without a store or after a failed write it has none
// and keeps its samples, so the caller can still queue it.
void ChunkDelivery::write_ahead(std::uint64_t generation, AudioChunk& chunk,
                                std::uint32_t retry_count) {
  // Numbered and stamped once, at the cut; a later write (a store opened since) keeps both.
  const bool numbered = chunk.sequence.has_value();
  if (!numbered) chunk.captured_at_unix_ms = now_unix_ms();
  base::MutexLock unmoved(store_mutex_);  // the store stays where it is until the file is in
  std::shared_ptr<ChunkStore> store;
  {
    auto state = state_->write();
    // Left before a number is taken, so a chunk of an ended recording does not use up a number of
    // the current one.
    if (state->generation != generation) return;
    // Numbered even when there is no store yet; the number and stamp then stay with the chunk
    // until a store opens.
    if (!numbered) chunk.sequence = state->next_chunk_sequence++;
    store = state->chunk_store;
  }
  if (!store) return;
  const ChunkId id = new_chunk_id();
  auto written = write_chunk_tmp(
      *store, id, {retry_count, chunk.captured_at_unix_ms, chunk.samples, chunk.sequence});
  if (written.ok()) {
    // In flight before it is published: a pass never sends a file the sender holds.
    {
      base::MutexLock lock(pass_mutex_);
      fs::path final_path = *written;
      // With no argument this drops just the last extension, "x.bin.tmp" becoming "x.bin", which
      // is the name publish_chunk_file will give the file.
      final_path.replace_extension();
      in_flight_.insert(final_path);
    }
    auto published = publish_chunk_file(*written);
    if (published.ok()) {
      chunk.file_path = std::move(published).value();
      // On disk now: the chunk travels without its audio, which the sender reads back. The
      // last one keeps it (the stop reports its length).
      chunk.sample_count = chunk.samples.size();
      if (!chunk.is_final) chunk.samples = std::vector<float>();
      return;
    }
    // Undoes both steps: the temporary file goes and the name leaves in_flight_, since no such
    // file was published.
    remove_quietly(*written);
    fs::path final_path = *written;
    final_path.replace_extension();
    end_flight(final_path);
    base::log::error(
        kTarget,
        "[FAILED CHUNKS] Could not write chunk {} ({:.2f}s) to disk: {}; it stays in memory only",
        *chunk.sequence, static_cast<float>(chunk.samples.size()) / kSampleRate,
        published.error().message());
    return;
  }
  base::log::error(
      kTarget,
      "[FAILED CHUNKS] Could not write chunk {} ({:.2f}s) to disk: {}; it stays in memory only",
      *chunk.sequence, static_cast<float>(chunk.samples.size()) / kSampleRate,
      written.error().message());
}

void ChunkDelivery::journal(std::uint64_t generation, std::span<const float> samples,
                            bool restart) {
  base::MutexLock unmoved(store_mutex_);
  std::shared_ptr<ChunkStore> store;
  std::uint64_t sequence = 0;
  {
    const auto state = state_->read();
    if (state->generation != generation || !state->chunk_store) return;
    store = state->chunk_store;
    // The number the next cut will get. recover_journal compares it with the chunk files to tell
    // whether this audio was already cut.
    sequence = state->next_chunk_sequence;
  }
  // Only a restart needs the stamp and the number, because they stand in the journal's head; an
  // append adds samples under the head already there.
  const auto written = restart ? restart_journal(*store, now_unix_ms(), sequence, samples)
                               : append_journal(*store, samples);
  if (!written.ok()) {
    base::log::error(kTarget,
                     "[FAILED CHUNKS] Could not journal {:.2f}s of the streaming buffer: {}",
                     static_cast<float>(samples.size()) / kSampleRate, written.error().message());
  }
}

// Gives up the sender's hold on a file, after which a pass may pick it up if it is still in the
// store. A chunk without a file was never registered, so there is nothing to do.
void ChunkDelivery::end_flight(const std::optional<fs::path>& path) {
  if (!path) return;
  base::MutexLock lock(pass_mutex_);
  in_flight_.erase(*path);
  // Under either name: the sender may still hold the name of a store adopted since.
  if (const auto it = adopted_dirs_.find(path->parent_path()); it != adopted_dirs_.end())
    in_flight_.erase(it->second / path->filename());
}

// Translates a path into the directory its store was moved to: with "pending_chunks/p" adopted as
// "failed_chunks/m", "pending_chunks/p/x.bin" becomes "failed_chunks/m/x.bin". A path in a
// directory that was not adopted comes back unchanged.
std::optional<fs::path> ChunkDelivery::relocated(const std::optional<fs::path>& path) {
  if (!path) return path;
  base::MutexLock lock(pass_mutex_);
  const auto it = adopted_dirs_.find(path->parent_path());
  if (it == adopted_dirs_.end()) return path;
  return it->second / path->filename();
}

// Remembers until when the server wants no uploads, and does nothing if the error names no such
// time. The deadline is on the steady clock, so setting the wall clock does not move it; a later
// call replaces it.
void ChunkDelivery::hold_back(std::uint64_t generation, const AppError& error) {
  if (!error.retry_after()) return;
  const auto wait = retry_wait(std::chrono::milliseconds(0), error.retry_after());
  base::MutexLock lock(pass_mutex_);
  held_back_ = HeldBack{generation, options_.clock->steady_now() + wait};
}

// Waits out the time noted by hold_back before a pass uploads, and returns at once if there is
// none or it has passed.
void ChunkDelivery::wait_for_back_end(std::uint64_t generation, std::stop_token stop) {
  std::chrono::milliseconds left{0};
  base::Clock::SteadyTime until;
  {
    base::MutexLock lock(pass_mutex_);
    if (!held_back_) return;
    until = held_back_->until;
    // A wait noted for another recording leaves the remaining time at 0, so it is cleared below
    // without waiting.
    if (held_back_->generation == generation) {
      // Rounded up, so that the pass does not go on a fraction early: 1500.2 ms left means a wait
      // of 1501 ms.
      left = std::chrono::ceil<std::chrono::milliseconds>(until - options_.clock->steady_now());
    }
    if (left.count() <= 0) {
      held_back_.reset();
      return;
    }
  }
  base::log::info(kTarget, "The server asked for {}ms before the next upload; waiting",
                  left.count());
  // Slept without pass_mutex_, which the sender and the pipeline need for in_flight_ meanwhile.
  base::sleep_for(stop, left);
  if (stop.stop_requested()) return;  // not waited out: the next pass waits the rest
  base::MutexLock lock(pass_mutex_);
  // Cleared only if it is still the wait slept here; a newer one set during the sleep stays for
  // the next pass.
  if (held_back_ && held_back_->until == until) held_back_.reset();
}

// Puts a chunk that was not delivered into the retry queue by its capture stamp and then ends its
// flight. For an ended recording nothing is queued: a file stays on disk, while audio held only in
// memory goes with the chunk.
void ChunkDelivery::keep_chunk(std::uint64_t generation, AudioChunk chunk,
                               std::uint32_t retry_count) {
  FailedChunk entry{{},
                    chunk.captured_at_unix_ms,
                    retry_count,
                    new_chunk_id(),
                    chunk.file_path,
                    chunk.sequence,
                    sample_count_of(chunk)};
  // Samples are kept in memory only when no file holds them; otherwise the pass reads them back
  // from disk.
  if (!entry.file_path) entry.samples = std::move(chunk.samples);
  {
    // Locked before relocated takes pass_mutex_. adopt_session_store nests the two in the same
    // order, and the reverse order anywhere could deadlock.
    auto state = state_->write();
    // Renamed under the state lock, so that an adoption rewriting the queue misses no entry.
    entry.file_path = relocated(entry.file_path);
    if (state->generation != generation) {
      base::log::warn(kTarget,
                      "[FAILED CHUNKS] Recording ended — not queuing a chunk of {} samples",
                      entry.sample_count);
    } else {
      auto& queue = state->failed_chunk_queue;
      // In capture order, also when a newer chunk got here first.
      const auto at = std::upper_bound(
          queue.begin(), queue.end(), entry.captured_at_unix_ms,
          [](std::uint64_t stamp, const FailedChunk& c) { return stamp < c.captured_at_unix_ms; });
      // The position found is behind entries of the same stamp: 20 put into 10, 20, 30 lands
      // between 20 and 30.
      queue.insert(at, std::move(entry));
      std::size_t memory_only = 0;
      for (const auto& c : queue) memory_only += c.file_path ? 0 : 1;
      base::log::warn(kTarget,
                      "Added failed chunk to retry queue. Total queued: {} ({} on disk, {} in "
                      "memory only)",
                      queue.size(), queue.size() - memory_only, memory_only);
    }
  }
  // Handed over to the queue (or, for an ended recording, to the next start's delivery).
  end_flight(chunk.file_path);
}

// Tries the disk first, so keep_chunk queues either a path or, where that failed, the samples. The
// retry count goes to both, so the file's header and the queue entry agree.
void ChunkDelivery::queue_failed_chunk(std::uint64_t generation, std::vector<float> samples,
                                       std::uint32_t retry_count) {
  AudioChunk chunk;
  chunk.samples = std::move(samples);
  write_ahead(generation, chunk, retry_count);
  keep_chunk(generation, std::move(chunk), retry_count);
}

// Finds the files of the store that nobody is working on: not in held, not in the queue and not in
// flight. The entries come back oldest first and without samples, which are read when the chunk is
// sent. A store that is no longer the recording's gives nothing.
std::vector<FailedChunk> ChunkDelivery::unheld_files(std::uint64_t generation,
                                                     const std::shared_ptr<ChunkStore>& store,
                                                     const std::set<fs::path>& held) {
  std::vector<FailedChunk> out;
  if (!store) return out;
  // Listed before the holders are looked up. The other way round, a file published in between
  // would be listed although its holder had not been seen, and would go out twice.
  auto files = list_chunk_files(*store);
  std::set<fs::path> taken = held;
  {
    const auto state = state_->read();
    if (state->generation != generation || state->chunk_store != store) return out;
    for (const auto& chunk : state->failed_chunk_queue) {
      if (chunk.file_path) taken.insert(*chunk.file_path);
    }
  }
  {
    base::MutexLock lock(pass_mutex_);
    taken.insert(in_flight_.begin(), in_flight_.end());
  }
  for (auto& file : files) {
    if (taken.count(file.path)) continue;
    // The chunk_id is a fresh one, not the id in the file name; idempotency_key does not need it
    // for an entry that has a path.
    out.push_back(FailedChunk{{},
                              file.captured_at_unix_ms,
                              file.retry_count,
                              new_chunk_id(),
                              file.path,
                              file.sequence,
                              file.sample_count});
  }
  sort_by_capture_time(out);
  return out;
}

// Brings files left in the store into the queue of a recording and returns how many were found, 0
// without a store.
std::size_t ChunkDelivery::hydrate_failed_chunks(std::uint64_t generation) {
  std::shared_ptr<ChunkStore> store;
  {
    const auto state = state_->read();
    if (state->generation != generation || !state->chunk_store) return 0;
    store = state->chunk_store;
  }
  auto found = unheld_files(generation, store, {});
  if (found.empty()) return 0;
  base::log::info(kTarget, "Hydrating {} failed chunks from disk", found.size());
  const std::size_t n = found.size();
  auto state = state_->write();
  if (state->generation != generation) return n;
  auto& queue = state->failed_chunk_queue;
  queue.insert(queue.end(), std::make_move_iterator(found.begin()),
               std::make_move_iterator(found.end()));
  sort_by_capture_time(queue);
  for (const auto& chunk : queue) {
    // Moves the counter past every number in the queue, because a number is part of the
    // idempotency key and two chunks must not share it. With a next number of 2 and queued chunks
    // 0, 3 and 7 it becomes 8.
    if (chunk.sequence && *chunk.sequence >= state->next_chunk_sequence)
      state->next_chunk_sequence = *chunk.sequence + 1;
  }
  return n;
}

// Reads a chunk's audio, salvaging the file once if it does not read. Nullopt means that there is
// nothing to send from this path, so callers drop the entry without queuing it again.
std::optional<std::vector<float>> ChunkDelivery::read_stored_samples(
    const std::shared_ptr<ChunkStore>& store, const fs::path& path) {
  auto read = read_chunk_file(path);
  if (!read.ok()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;  // delivered meanwhile by another road
    // Damaged since it was written: what it still holds is kept under its name.
    const ChunkCheck check =
        salvage_chunk_file(store ? *store : ChunkStore(path.parent_path()), path);
    if (!deliverable(check)) return std::nullopt;
    // Read a second time, because the salvage may have put a repaired file under the same name.
    read = read_chunk_file(path);
    if (!read.ok()) {
      base::log::warn(kChunkPersistenceTarget, "chunk_persistence: skipping unreadable {}: {}",
                      path.string(), read.error());
      return std::nullopt;
    }
  }
  return std::move(read->samples);
}

void ChunkDelivery::delete_file_if_stored(std::uint64_t generation,
                                          const std::optional<fs::path>& path) {
  if (!path) return;
  // The state stays locked for reading until the file is deleted, so the recording cannot change
  // between the check and the deletion. The file of an ended recording is left where it is.
  const auto state = state_->read();
  if (state->generation == generation && state->chunk_store) delete_chunk_file(*path);
}

// Counts a refused chunk in the recording's totals and moves its file to "rejected/". The state
// lock is released before the move.
void ChunkDelivery::keep_aside(std::uint64_t generation, const std::optional<fs::path>& path,
                               std::uint64_t sample_count, const AppError& error) {
  const double seconds = static_cast<double>(sample_count) / kSampleRate;
  std::shared_ptr<ChunkStore> store;
  {
    auto state = state_->write();
    // For an ended recording neither total changes and store stays null, so the file is not moved
    // and the log names its present path.
    if (state->generation == generation) {
      ++state->refused_chunks;
      state->refused_seconds += seconds;
      store = state->chunk_store;
    }
  }
  std::string kept = "held in memory only, not kept";
  if (path && store) {
    auto moved = keep_rejected_chunk(*store, *path);
    kept = moved.ok() ? moved->string()
                      : fmt::format("left at {} ({})", path->string(), moved.error().message());
  } else if (path) {
    kept = path->string();
  }
  base::log::error(
      kTarget,
      "[FAILED CHUNKS] The server refused {:.2f}s of audio for good ({}); the chunk is kept at {}",
      seconds, error.to_string(), kept);
}

// Names the same audio the same way on each upload, by the most lasting mark it has: sequence 7 of
// meeting "m" gives "m:7", and an unnumbered file "ab.bin" gives "m:ab". The chunk_id comes last
// because a new one is made whenever an entry is built from a file.
std::string ChunkDelivery::idempotency_key(const std::string& transcription_id,
                                           const FailedChunk& chunk) const {
  if (chunk.sequence) return fmt::format("{}:{}", transcription_id, *chunk.sequence);
  if (chunk.file_path)
    return fmt::format("{}:{}", transcription_id, chunk.file_path->stem().string());
  return fmt::format("{}:{}", transcription_id, chunk_id_text(chunk.chunk_id));
}

// Takes the whole queue and the unheld files, sends them oldest first and puts back what is left.
// It stops at the first chunk that has to wait. max_retries counts the attempts after the first,
// so 2 means up to three uploads of a chunk.
PassOutcome ChunkDelivery::retry_failed_chunks(const shell::AppHandle& /*app*/,
                                               std::uint64_t generation, std::uint32_t max_retries,
                                               std::stop_token stop) {
  PassOutcome outcome;
  // Held until the function returns, so a second pass of this recording, or an adoption of its
  // store, waits for the end of this one.
  const PassGate gate(*this, generation);
  {
    const auto state = state_->read();
    if (state->generation != generation) return outcome;
    if (state->session_discarded) {
      base::log::info(kTarget, "Session discarded — skipping failed-chunk retries");
      return outcome;
    }
  }
  const std::string base_url = transcription_->base_url();

  std::vector<FailedChunk> batch;
  std::optional<std::string> transcription_id;
  std::shared_ptr<ChunkStore> store;
  {
    auto state = state_->write();
    // Checked again, since the lock was released after the first check and the queue taken below
    // must belong to this recording.
    if (state->generation != generation) return outcome;
    transcription_id = state->transcription_id;
    // From here the entries belong to this pass alone; chunks queued meanwhile go into the emptied
    // queue.
    batch = std::move(state->failed_chunk_queue);
    state->failed_chunk_queue.clear();
    store = state->chunk_store;
  }
  outcome.ran = true;
  // Everything on disk that nobody holds joins this pass, however long the outage was.
  if (store) {
    // The batch has left the queue, so its files must be named here; unheld_files would otherwise
    // return them again and each would be sent twice.
    std::set<fs::path> held;
    for (const auto& chunk : batch) {
      if (chunk.file_path) held.insert(*chunk.file_path);
    }
    auto found = unheld_files(generation, store, held);
    batch.insert(batch.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  }
  if (batch.empty()) return outcome;
  sort_by_capture_time(batch);  // oldest first: delivered in capture order

  if (!transcription_id) {
    // Nowhere to send them yet: they wait, in front of anything queued meanwhile.
    auto state = state_->write();
    if (state->generation == generation) {
      auto& queue = state->failed_chunk_queue;
      queue.insert(queue.begin(), std::make_move_iterator(batch.begin()),
                   std::make_move_iterator(batch.end()));
      outcome.kept = batch.size();
    }
    // Nothing was tried, and a pass reported as not run makes drain_backlog return and not loop
    // over the same chunks.
    outcome.ran = false;
    return outcome;
  }

  base::log::info(kTarget, "Retrying {} failed chunks", batch.size());
  std::vector<FailedChunk> requeue;
  // Declared outside the loop because it marks, after any break, where the part not yet dealt with
  // begins.
  std::size_t next = 0;
  for (; next < batch.size() && !stop.stop_requested(); ++next) {
    FailedChunk& chunk = batch[next];
    std::string pcm;
    std::size_t count = chunk.samples.size();
    if (chunk.file_path && chunk.samples.empty()) {
      auto read = read_stored_samples(store, *chunk.file_path);
      if (!read) {
        ++outcome.dropped;  // nothing of it is left to deliver (a damaged file is aside)
        continue;
      }
      count = read->size();
      pcm = samples_to_s16le(*read);
    } else {
      pcm = samples_to_s16le(chunk.samples);
    }
    if (count == 0) {
      // No audio: nothing is uploaded, and the chunk is done.
      delete_file_if_stored(generation, chunk.file_path);
      // Counted neither as sent nor as dropped.
      continue;
    }
    // Made once per chunk, so that all attempts below carry the same key.
    const std::string key = idempotency_key(*transcription_id, chunk);
    wait_for_back_end(generation, stop);
    if (stop.stop_requested()) break;  // still unsent: it keeps its turn with the rest
    bool keep = false;
    // Leaves by a break in each case but the wait before another attempt. keep stays false when
    // the chunk was sent or refused, and the pass then goes on to the next one.
    for (std::uint32_t attempt = 0; attempt <= max_retries; ++attempt) {
      auto sent = transcription_->send_encoded_chunk(pcm, *transcription_id, base_url, stop, key);
      if (sent.ok()) {
        base::log::info(kTarget,
                        "Successfully sent previously failed chunk on attempt {} (retry round {})",
                        attempt + 1, chunk.retry_count + 1);
        delete_file_if_stored(generation, chunk.file_path);
        ++outcome.sent;
        break;
      }
      const AppError& error = sent.error();
      base::log::error(kTarget, "Failed to send chunk on retry attempt {}: {}", attempt + 1,
                       error.to_string());
      if (!should_retry_chunk(error)) {
        base::log::error(kTarget, "Error is not retryable, giving up on this chunk only: {}",
                         error.to_string());
        base::log::error(kTarget, "Discarding offending chunk due to non-retryable error");
        keep_aside(generation, chunk.file_path, count, error);
        ++outcome.dropped;
        break;
      }
      if (attempt < max_retries && !stop.stop_requested()) {
        // The wait doubles with each attempt: a backoff_base of 500 ms gives 500, 1000 and 2000 ms
        // for attempts 0, 1 and 2, before retry_wait takes the server's own wish into account.
        const auto wait = retry_wait(options_.backoff_base * (1LL << attempt), error.retry_after());
        base::log::info(kTarget, "Waiting {}ms before retry attempt {}", wait.count(), attempt + 2);
        base::sleep_for(stop, wait);
        continue;
      }
      base::log::warn(kTarget,
                      "Failed to send chunk after {} attempts (retry round {}), keeping in queue",
                      attempt + 1, chunk.retry_count + 1);
      // Raised in the queue entry only; the count in the chunk's file is not rewritten.
      ++chunk.retry_count;
      hold_back(generation, error);
      keep = true;
      break;
    }
    if (keep) {
      // Nothing newer overtakes a chunk that is still waiting: the rest keep their turn.
      requeue.push_back(std::move(chunk));
      // Steps past the chunk just put into requeue; without it the loop below would add the
      // emptied entry a second time.
      ++next;
      break;
    }
  }
  // After a stop, next still points at the first unsent chunk, so that one goes back as well.
  for (; next < batch.size(); ++next) requeue.push_back(std::move(batch[next]));
  if (requeue.empty()) return outcome;

  auto state = state_->write();
  if (state->generation != generation) return outcome;  // the recording ended; its files stay
  base::log::warn(kTarget, "Re-queuing {} chunks that failed all retry attempts", requeue.size());
  outcome.kept = requeue.size();
  auto& queue = state->failed_chunk_queue;
  // Ahead of what was queued meanwhile: those are newer.
  queue.insert(queue.begin(), std::make_move_iterator(requeue.begin()),
               std::make_move_iterator(requeue.end()));
  // Covers the case that an entry queued meanwhile is older than one put back in front of it.
  sort_by_capture_time(queue);
  return outcome;
}

// Moves the recording to the store of its new meeting, or opens one if it had none, and brings
// every name of a moved file up to date. True means that the recording uses the meeting's store,
// also when it did already. Locks are taken in the order gate, store_mutex_, state, pass_mutex_.
bool ChunkDelivery::adopt_session_store(const shell::AppHandle& app, std::uint64_t generation,
                                        const std::string& transcription_id) {
  // No retry pass of the recording holds entries of its store, and no chunk or journal is
  // written to it, while it moves.
  const PassGate gate(*this, generation);
  base::MutexLock moving(store_mutex_);
  std::shared_ptr<ChunkStore> pending;
  {
    const auto state = state_->read();
    if (state->generation != generation || state->transcription_id != transcription_id)
      return false;
    // A store that is not a pending one is already a meeting's, so a second call changes nothing.
    if (state->chunk_store && !state->chunk_store->pending()) return true;
    pending = state->chunk_store;
  }
  auto opened = pending ? adopt_pending_store(*pending, app.paths().data, transcription_id)
                        : ChunkStore::open(app.paths().data, transcription_id);
  if (!opened.ok()) {
    if (pending) {
      base::log::warn(kTarget,
                      "[FAILED CHUNKS] Meeting {} could not adopt the chunk store {}: {}; the "
                      "chunks are delivered from there",
                      transcription_id, pending->dir().string(), opened.error().message());
    } else {
      base::log::warn(kTarget,
                      "[FAILED CHUNKS] chunk_store init failed: {}; failed chunks stay in memory",
                      opened.error().message());
    }
    // The state's chunk_store has not been touched, so the recording goes on with what it had.
    return false;
  }
  const std::shared_ptr<ChunkStore> store = std::move(opened).value();
  {
    auto state = state_->write();
    // Ended meanwhile: its files are the meeting's now, for the next start's delivery.
    if (state->generation != generation) return false;
    state->chunk_store = store;
    if (pending) {
      base::MutexLock lock(pass_mutex_);
      // Chunks still travelling through the channel carry the old path and cannot be reached from
      // here; relocated looks their new directory up in this map. The queue and in_flight_ are
      // rewritten directly below.
      adopted_dirs_[pending->dir()] = store->dir();
      auto rename = [&](const fs::path& path) {
        return path.parent_path() == pending->dir() ? store->dir() / path.filename() : path;
      };
      for (auto& chunk : state->failed_chunk_queue) {
        if (chunk.file_path) chunk.file_path = rename(*chunk.file_path);
      }
      // The keys of a set cannot be changed in place, so a renamed copy is built and swapped in.
      std::set<fs::path> flying;
      for (const auto& path : in_flight_) flying.insert(rename(path));
      in_flight_.swap(flying);
    }
  }
  // Follows the change of chunk_store above, because write_memory_chunks publishes only into the
  // store that the state names.
  const std::size_t written = write_memory_chunks(generation, store);
  if (pending) {
    base::log::info(kTarget,
                    "[FAILED CHUNKS] Meeting {} adopted the chunk store of the recording ({} "
                    "before); {} chunk(s) written to disk",
                    transcription_id, pending->dir().filename().string(), written);
  } else {
    base::log::info(
        kTarget,
        "[FAILED CHUNKS] Chunk store opened for the late session; {} chunk(s) written to disk",
        written);
  }
  return true;
}

// Puts queued chunks that exist only in memory on disk and returns how many succeeded. Each is
// copied under the read lock, written to a temporary file without a state lock, and published
// under the write lock. One that fails stays queued in memory.
std::size_t ChunkDelivery::write_memory_chunks(std::uint64_t generation,
                                               const std::shared_ptr<ChunkStore>& store) {
  // Ids and not positions, because the queue may change whenever the lock is released.
  std::vector<ChunkId> memory_only;
  {
    const auto state = state_->read();
    if (state->generation != generation) return 0;
    for (const auto& chunk : state->failed_chunk_queue) {
      if (!chunk.file_path) memory_only.push_back(chunk.chunk_id);
    }
  }
  std::size_t written = 0;
  for (const auto& id : memory_only) {
    PersistedChunk copy;
    {
      const auto state = state_->read();
      if (state->generation != generation) return written;
      const auto it =
          std::find_if(state->failed_chunk_queue.begin(), state->failed_chunk_queue.end(),
                       [&](const FailedChunk& c) { return c.chunk_id == id && !c.file_path; });
      if (it == state->failed_chunk_queue.end()) continue;  // already taken by a pass
      // A copy, so that the state is not locked during the slow write; the entry keeps its samples
      // until the file is published.
      copy = PersistedChunk{it->retry_count, it->captured_at_unix_ms, it->samples, it->sequence};
    }
    auto tmp = write_chunk_tmp(*store, id, view_of(copy));
    if (!tmp.ok()) continue;
    auto state = state_->write();
    // Looked up again, as the earlier position may no longer be valid and the entry may have gone.
    const auto it =
        std::find_if(state->failed_chunk_queue.begin(), state->failed_chunk_queue.end(),
                     [&](const FailedChunk& c) { return c.chunk_id == id && !c.file_path; });
    if (state->generation == generation && state->chunk_store == store &&
        it != state->failed_chunk_queue.end()) {
      // Renamed under the write lock, so the file appears and its entry gets the path in one step.
      // unheld_files reads the queue after listing the store and so finds the file taken.
      if (auto published = publish_chunk_file(*tmp); published.ok()) {
        it->file_path = std::move(published).value();
        it->sample_count = it->samples.size();
        it->samples = {};  // on disk now: not held twice
        ++written;
        continue;
      }
    }
    // Reached when the entry or the recording has gone, the store has changed or the rename
    // failed; the temporary file then has no use.
    remove_quietly(*tmp);
  }
  return written;
}

}  // namespace app_lib::recording_service
