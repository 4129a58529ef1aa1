/*
 * Carries the cut chunks of a recording to the transcription service, using disk and a retry queue
 * so that audio outlives failed uploads. A chunk is numbered and written first, then taken by the
 * sender, which empties the older backlog before it uploads anything newer; what fails goes into
 * the queue in capture order and is retried in passes, one at a time per generation. Work is tied
 * to a generation, which is checked again after slow steps because the recording may have ended.
 * Locks nest in one order: store_mutex_, then the state lock, then pass_mutex_.
 */
#include "services/recording_service/chunk_delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/runtime.h"

namespace app_lib::recording_service {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = kRecordingServiceTarget;

float seconds_of(std::size_t samples) { return static_cast<float>(samples) / kSampleRate; }

// The sort is stable, so chunks with equal stamps, such as ones read back from files, keep the
// order they already had.
void sort_by_capture_time(std::vector<FailedChunk>& chunks) {
  std::stable_sort(chunks.begin(), chunks.end(), [](const FailedChunk& a, const FailedChunk& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
}

// Uses the error_code overload so that a failed removal does not throw; the callers are already on
// a failure path and have nothing better to do with the error.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Serialises the retry passes of one generation.
class ChunkDelivery::PassGate {
 public:
  PassGate(ChunkDelivery& delivery, std::uint64_t generation)
      : delivery_(delivery), generation_(generation) {
    base::MutexLock lock(delivery_.pass_mutex_);
    // Sleeps until no pass of this generation is registered. The mutex is given up while waiting,
    // so passes of other generations can start and end. The gate is not reentrant: a thread taking
    // it twice for one generation would wait for itself.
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
    // All waiters are woken because the generations share one condition: a single wake-up could
    // reach a thread waiting for a different generation and be lost.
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
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Strictly increasing within the process: two chunks queued in one millisecond (or under a
  // clock set back) still sort in the order they were queued.
  std::uint64_t last = last_stamp_.load();
  std::uint64_t stamp = 0;
  do {
    // With a last stamp of 1000, a clock reading of 1000 or of 900 gives 1001, and a reading of
    // 1500 gives 1500. When another thread stamps first, the exchange reloads `last` and the stamp
    // is worked out again.
    stamp = std::max(now, last + 1);
  } while (!last_stamp_.compare_exchange_weak(last, stamp));
  return stamp;
}

// Gives the chunk its place in the recording and puts it on disk before anyone tries to send it.
// On success file_path is set and the file counts as in flight until end_flight is called for it;
// on failure the samples stay in the chunk, which can still be sent from memory.
void ChunkDelivery::write_ahead(std::uint64_t generation, AudioChunk& chunk) {
  // Numbered and stamped once, at the cut; a later write (a store opened since) keeps both.
  const bool numbered = chunk.sequence.has_value();
  if (!numbered) chunk.captured_at_unix_ms = now_unix_ms();
  base::MutexLock unmoved(store_mutex_);  // the store stays where it is until the file is in
  std::shared_ptr<ChunkStore> store;
  {
    // The state lock covers only the numbering and the copy of the store pointer. It has to be
    // released before set_write_failed below, which takes it again.
    auto state = state_->write();
    if (state->generation != generation) return;
    // The number is used up even if there is no store or the write fails, so two chunks of a
    // recording never share one and the upload key built from it stays unique.
    if (!numbered) chunk.sequence = state->next_chunk_sequence++;
    store = state->chunk_store;
  }
  if (!store) return;
  const ChunkId id = new_chunk_id();
  auto written =
      write_chunk_tmp(*store, id, {0, chunk.captured_at_unix_ms, chunk.samples, chunk.sequence});
  if (written.ok()) {
    // In flight before it is published: a pass never sends a file the sender holds.
    {
      base::MutexLock lock(pass_mutex_);
      fs::path final_path = *written;
      // Without an argument this drops only the last extension, so name.ext.tmp becomes name.ext,
      // the name under which the published file is listed.
      final_path.replace_extension();
      in_flight_.insert(final_path);
    }
    auto published = publish_chunk_file(*written);
    if (published.ok()) {
      set_write_failed(generation, false);
      chunk.file_path = std::move(published).value();
      // On disk now: the chunk travels without its audio, which the sender reads back. The
      // last one keeps it (the stop reports its length).
      chunk.sample_count = chunk.samples.size();
      // Assigning a fresh vector gives the memory back, where clear() would keep the capacity for
      // as long as the chunk waits in the channel.
      if (!chunk.is_final) chunk.samples = std::vector<float>();
      return;
    }
    remove_quietly(*written);
    fs::path final_path = *written;
    final_path.replace_extension();
    // The file never appeared under its final name, so its in-flight entry has to go as well.
    end_flight(final_path);
    set_write_failed(generation, true);
    base::log::error(
        kTarget,
        "[FAILED CHUNKS] Could not write chunk {} ({:.2f}s) to disk: {}; it stays in memory only",
        *chunk.sequence, static_cast<float>(chunk.samples.size()) / kSampleRate,
        published.error().message());
    return;
  }
  set_write_failed(generation, true);
  base::log::error(
      kTarget,
      "[FAILED CHUNKS] Could not write chunk {} ({:.2f}s) to disk: {}; it stays in memory only",
      *chunk.sequence, static_cast<float>(chunk.samples.size()) / kSampleRate,
      written.error().message());
}

// Keeps audio that has not been cut into a chunk yet in the store's journal, either appending to
// it or starting it anew. Returns false only when the write failed; an ended recording or one
// without a store has nothing to journal and counts as success.
bool ChunkDelivery::journal(std::uint64_t generation, std::span<const float> samples,
                            bool restart) {
  base::MutexLock unmoved(store_mutex_);
  std::shared_ptr<ChunkStore> store;
  std::uint64_t sequence = 0;
  {
    const auto state = state_->read();
    if (state->generation != generation || !state->chunk_store) return true;
    store = state->chunk_store;
    // Read but not used up: the journal is started with the number the next cut will receive. If
    // next_chunk_sequence is 5, the journal carries 5 and write_ahead later gives 5 to the chunk
    // cut from then on.
    sequence = state->next_chunk_sequence;
  }
  const auto written = restart ? restart_journal(*store, now_unix_ms(), sequence, samples)
                               : append_journal(*store, samples);
  if (written.ok()) {
    // A write of a few bytes says little of the disk: only one with audio clears the warning.
    if (!samples.empty()) set_write_failed(generation, false);
    return true;
  }
  base::log::error(kTarget, "[FAILED CHUNKS] Could not journal {:.2f}s of the streaming buffer: {}",
                   static_cast<float>(samples.size()) / kSampleRate, written.error().message());
  set_write_failed(generation, true);
  if (restart) {
    // What the old journal holds belongs to a chunk cut (and numbered) already: recovered after
    // a crash it would go out again under that chunk's key, with other audio. It goes first.
    const fs::path path = store->dir() / std::string(kJournalFile);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      base::log::error(kTarget, "[FAILED CHUNKS] Could not remove the stale journal {}: {}",
                       path.string(), ec.message());
    }
  }
  return false;
}

// Takes the state's write lock itself, so callers must not hold it. A result that arrives after
// the recording ended leaves the new recording's warning alone.
void ChunkDelivery::set_write_failed(std::uint64_t generation, bool failed) {
  auto state = state_->write();
  if (state->generation == generation) state->disk_write_failed = failed;
}

// Releases a file so that a retry pass may pick it up. Call it only once the chunk is queued,
// sent, set aside or given up, otherwise a pass could upload the same file while its holder still
// works on it.
void ChunkDelivery::end_flight(const std::optional<fs::path>& path) {
  if (!path) return;
  base::MutexLock lock(pass_mutex_);
  in_flight_.erase(*path);
  // Under either name: the sender may still hold the name of a store adopted since.
  if (const auto it = adopted_dirs_.find(path->parent_path()); it != adopted_dirs_.end())
    in_flight_.erase(it->second / path->filename());
}

// Translates a path in a pending store's folder to the folder that adopted it, keeping the file
// name; other paths come back unchanged. Holders of a chunk call this because an adoption cannot
// reach the paths they carry.
std::optional<fs::path> ChunkDelivery::relocated(const std::optional<fs::path>& path) {
  if (!path) return path;
  base::MutexLock lock(pass_mutex_);
  const auto it = adopted_dirs_.find(path->parent_path());
  if (it == adopted_dirs_.end()) return path;
  return it->second / path->filename();
}

// Remembers how long the server asked to be left alone. Errors without such a wish change nothing,
// and a later one replaces the earlier, since there is a single slot for the whole object.
void ChunkDelivery::hold_back(std::uint64_t generation, const AppError& error) {
  if (!error.retry_after()) return;
  const auto wait = retry_wait(std::chrono::milliseconds(0), error.retry_after());
  base::MutexLock lock(pass_mutex_);
  held_back_ = HeldBack{generation, options_.clock->steady_now() + wait};
}

void ChunkDelivery::wait_for_back_end(std::uint64_t generation, std::stop_token stop) {
  std::chrono::milliseconds left{0};
  base::Clock::SteadyTime until;
  {
    base::MutexLock lock(pass_mutex_);
    if (!held_back_) return;
    until = held_back_->until;
    // A wait noted for another recording leaves `left` at zero, so it is dropped below instead of
    // delaying this one.
    if (held_back_->generation == generation) {
      // Rounded up, so that a remainder of 0.4 ms becomes 1 ms; rounding down would give 0 and
      // send before the time was over.
      left = std::chrono::ceil<std::chrono::milliseconds>(until - options_.clock->steady_now());
    }
    if (left.count() <= 0) {
      held_back_.reset();
      return;
    }
  }
  base::log::info(kTarget, "The server asked for {}ms before the next upload; waiting",
                  left.count());
  // Slept without the mutex, which the sender and other passes need in the meantime.
  base::sleep_for(stop, left);
  if (stop.stop_requested()) return;  // not waited out: the next pass waits the rest
  base::MutexLock lock(pass_mutex_);
  // Cleared only if it is still the wait that was slept through; a newer one noted meanwhile has a
  // different end and must stay.
  if (held_back_ && held_back_->until == until) held_back_.reset();
}

void ChunkDelivery::keep_chunk(std::uint64_t generation, AudioChunk chunk) {
  keep_chunk(generation, std::move(chunk), 0);
}

// Moves a chunk that could not be delivered from its holder into the retry queue. A refused_status
// of 0 means the server has not refused it; any other value is recorded as the first refusal,
// which retry_chunk counts on from.
void ChunkDelivery::keep_chunk(std::uint64_t generation, AudioChunk chunk, int refused_status) {
  FailedChunk entry{{},
                    chunk.captured_at_unix_ms,
                    0,
                    new_chunk_id(),
                    chunk.file_path,
                    chunk.sequence,
                    sample_count_of(chunk)};
  if (refused_status != 0) {
    entry.refused_status = refused_status;
    entry.refusals = 1;
  }
  // A chunk with a file is queued without audio and read back when its turn comes. The entry's
  // sample count was taken above, before the samples are moved out.
  if (!entry.file_path) entry.samples = std::move(chunk.samples);
  {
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

// Queues audio that never went through the sender. write_ahead numbers it and marks its file in
// flight, and keep_chunk ends that flight once the entry is queued, so the two calls belong
// together in this order.
void ChunkDelivery::queue_failed_chunk(std::uint64_t generation, std::vector<float> samples) {
  AudioChunk chunk;
  chunk.samples = std::move(samples);
  write_ahead(generation, chunk);
  keep_chunk(generation, std::move(chunk));
}

// Finds the store's files that nobody is responsible for: not in the caller's `held` set, not in
// the queue and not in flight. The result is sorted by capture time and carries no audio, only
// paths and counts.
std::vector<FailedChunk> ChunkDelivery::unheld_files(std::uint64_t generation,
                                                     const std::shared_ptr<ChunkStore>& store,
                                                     const std::set<fs::path>& held) {
  std::vector<FailedChunk> out;
  if (!store) return out;
  // The folder is read before any lock is taken, so slow disk access does not block the recording.
  // A file may therefore be gone by the time it is sent, which read_stored_samples allows for.
  auto files = list_chunk_files(*store);
  std::set<fs::path> taken = held;
  {
    const auto state = state_->read();
    // If the store was exchanged since the caller copied the pointer, the listed paths may no
    // longer be valid, so nothing is reported.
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

// Fills the queue of a recording with the chunk files its store already holds, and returns how
// many it found. Files already queued or in flight are left out, so a second call does not queue
// them twice.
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
    // Numbering goes on after the highest number found: with a stored chunk 7 the next cut gets 8.
    // Reusing 7 would give two different pieces of audio the same upload key.
    if (chunk.sequence && *chunk.sequence >= state->next_chunk_sequence)
      state->next_chunk_sequence = *chunk.sequence + 1;
  }
  return n;
}

// Reads a chunk back for sending, and returns nothing when no audio is left to send. Damage is
// made good as far as possible and the loss is added to the recording's total, so a successful
// result can still contain silence.
std::optional<std::vector<float>> ChunkDelivery::read_stored_samples(
    std::uint64_t generation, const std::shared_ptr<ChunkStore>& store, const fs::path& path,
    std::uint64_t expected) {
  // The count the chunk had when it was cut; a header's own word is trusted up to a chunk.
  expected = std::min<std::uint64_t>(expected, CHUNK_SAMPLES);
  auto read = read_chunk_file(path);
  if (!read.ok()) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;  // delivered meanwhile by another road
    // Damaged since it was written: what it still holds is kept under its name, and sent as
    // it was read here (a disk that dropped the first writes may drop the salvage's too).
    const ChunkStore& where = store ? *store : ChunkStore(path.parent_path());
    ChunkInspection found;
    const ChunkCheck check = salvage_chunk_file(where, path, &found);
    // Nothing usable was salvaged, so the whole expected length counts as lost.
    if (!deliverable(check)) {
      note_lost(generation, where, expected, path);
      return std::nullopt;
    }
    note_lost(generation, where, std::min(found.lost_samples, expected), path);
    read = std::move(found.chunk);
  }
  std::vector<float> samples = std::move(read->samples);
  // For example, if 1000 samples are expected and the file yields 900, then 100 are noted as lost,
  // 100 zeros are appended and 1000 are returned.
  if (samples.size() < expected) {
    // A cut tail: silence in its place, so that the audio after it keeps its time.
    const std::uint64_t missing = expected - samples.size();
    note_lost(generation, store ? *store : ChunkStore(path.parent_path()), missing, path);
    samples.resize(expected, 0.0f);
  }
  return samples;
}

// Records audio that cannot be recovered. The running total belongs to the current recording and
// is left alone for an ended one, while the finalize mark is written to the store in either case.
// The state lock is released before that disk write.
void ChunkDelivery::note_lost(std::uint64_t generation, const ChunkStore& store,
                              std::uint64_t samples, const fs::path& path) {
  if (samples == 0) return;
  const double seconds = static_cast<double>(samples) / kSampleRate;
  {
    auto state = state_->write();
    if (state->generation == generation) state->lost_seconds += seconds;
  }
  base::log::error(kTarget, "[FAILED CHUNKS] {:.2f}s of audio of {} were lost on this computer",
                   seconds, path.filename().string());
  // The meeting owes its finalize from here on, even if nothing of it is left to deliver: a
  // restart finalizes it instead of leaving it open.
  if (auto marked = write_finalize_mark(store); !marked.ok()) {
    base::log::warn(kTarget, "Could not mark {} as awaiting its finalize: {}", store.dir().string(),
                    marked.error().message());
  }
}

void ChunkDelivery::delete_file_if_stored(std::uint64_t generation,
                                          const std::optional<fs::path>& path) {
  if (!path) return;
  // The read lock is held through the deletion, so the recording cannot end between the check and
  // the removal. Once it has ended, the file stays.
  const auto state = state_->read();
  if (state->generation == generation && state->chunk_store) delete_chunk_file(*path);
}

// Ends the delivery of a chunk the server will not take: it is counted as refused and its file is
// moved out of the way of later passes. The entry itself is not queued again; that is up to the
// callers, which drop it.
void ChunkDelivery::keep_aside(std::uint64_t generation, const std::optional<fs::path>& path,
                               std::uint64_t sample_count, const AppError& error) {
  const double seconds = static_cast<double>(sample_count) / kSampleRate;
  std::shared_ptr<ChunkStore> store;
  {
    auto state = state_->write();
    if (state->generation == generation) {
      ++state->refused_chunks;
      state->refused_seconds += seconds;
      // Copied only for the current recording. For an ended one `store` stays empty, so the file
      // is not moved and the log names the place where it already lies.
      store = state->chunk_store;
    }
  }
  std::string kept = "held in memory only, not kept";
  if (path && store) {
    // If the move fails, the file stays where it was and the log says so; the chunk still counts
    // as refused.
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

// Names a chunk the same way on each attempt, so that the service can recognise a repeat. Meeting
// abc with chunk 7 gives abc:7; without a number the file's stem is used, and without a file the
// entry's own id. The number comes first because it does not depend on where the audio is kept.
std::string ChunkDelivery::idempotency_key(const std::string& transcription_id,
                                           const FailedChunk& chunk) const {
  if (chunk.sequence) return fmt::format("{}:{}", transcription_id, *chunk.sequence);
  if (chunk.file_path)
    return fmt::format("{}:{}", transcription_id, chunk.file_path->stem().string());
  return fmt::format("{}:{}", transcription_id, chunk_id_text(chunk.chunk_id));
}

// One chunk of a retry pass: sent (its file goes), refused for good (aside), kept (it failed
// every attempt: it and everything newer wait for the next pass), or left unsent by the stop.
ChunkDelivery::RetryVerdict ChunkDelivery::retry_chunk(const RetryTarget& target,
                                                       FailedChunk& chunk) {
  std::string pcm;
  std::size_t count = chunk.samples.size();
  // Audio still in memory is preferred; the file is read only when the entry carries none.
  if (chunk.file_path && chunk.samples.empty()) {
    auto read =
        read_stored_samples(target.generation, target.store, *chunk.file_path, chunk.sample_count);
    if (!read) return RetryVerdict::dropped;  // nothing of it is left (a damaged file is aside)
    // Taken from what was read, since padding or salvage may make it differ from the entry's own
    // count.
    count = read->size();
    pcm = samples_to_s16le(*read);
  } else {
    pcm = samples_to_s16le(chunk.samples);
  }
  if (count == 0) {
    // No audio: nothing is uploaded, and the chunk is done.
    delete_file_if_stored(target.generation, chunk.file_path);
    return RetryVerdict::done;
  }
  // Built once before the loop, so all attempts of this pass share one key.
  const std::string key = idempotency_key(target.transcription_id, chunk);
  wait_for_back_end(target.generation, target.stop);
  if (target.stop.stop_requested()) return RetryVerdict::unsent;  // it keeps its turn
  // The loop ends only through a return. With max_retries at 2 the chunk is sent at most three
  // times, as attempts 0, 1 and 2.
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto sent = transcription_->send_encoded_chunk(pcm, target.transcription_id, target.base_url,
                                                   target.stop, key);
    if (sent.ok()) {
      base::log::info(kTarget,
                      "Successfully sent previously failed chunk on attempt {} (retry round {})",
                      attempt + 1, chunk.retry_count + 1);
      delete_file_if_stored(target.generation, chunk.file_path);
      set_stall(target.generation, std::nullopt);
      return RetryVerdict::sent;
    }
    const AppError& error = sent.error();
    base::log::error(kTarget, "Failed to send chunk on retry attempt {}: {}", attempt + 1,
                     error.to_string());
    // Tested before the refusal check, so that in a pass an expired sign-in does not bring the
    // chunk closer to being set aside.
    if (is_sign_in_refusal(error)) {
      // Sent again now it would be refused again: it waits, on disk, for a new sign-in.
      base::log::warn(kTarget,
                      "The service no longer accepts the sign-in; the chunk waits for a new one");
      ++chunk.retry_count;
      set_stall(target.generation, DeliveryStall::sign_in);
      return RetryVerdict::kept;
    }
    if (const int status = error.http_status().value_or(0); is_refusal_status(status)) {
      // Only the same answer in succession adds up: a second refusal with the same status makes 2,
      // one with a different status starts again at 1.
      chunk.refusals = chunk.refused_status == status ? chunk.refusals + 1 : 1;
      chunk.refused_status = status;
      if (chunk.refusals >= kRefusalPasses) {
        base::log::error(kTarget,
                         "The server refused the chunk with the same answer in {} passes; setting "
                         "it aside so that the rest of the meeting goes on",
                         chunk.refusals);
        keep_aside(target.generation, chunk.file_path, count, error);
        set_stall(target.generation, std::nullopt);
        return RetryVerdict::dropped;
      }
      base::log::warn(kTarget, "The server refused the chunk ({} of {} passes); keeping it",
                      chunk.refusals, kRefusalPasses);
      ++chunk.retry_count;
      set_stall(target.generation, DeliveryStall::refused);
      return RetryVerdict::kept;
    }
    if (!should_retry_chunk(error)) {
      base::log::error(kTarget, "Error is not retryable, giving up on this chunk only: {}",
                       error.to_string());
      base::log::error(kTarget, "Discarding offending chunk due to non-retryable error");
      keep_aside(target.generation, chunk.file_path, count, error);
      set_stall(target.generation, std::nullopt);
      return RetryVerdict::dropped;
    }
    // After a stop the wait is cut short and one more send is tried with the stopped token; if
    // that fails too, this condition no longer holds and the chunk is kept.
    if (attempt < target.max_retries && !target.stop.stop_requested()) {
      // The base delay doubles with each attempt: one, two, then four times backoff_base. The
      // server's own wish, if it sent one, is passed along to retry_wait.
      const auto wait = retry_wait(options_.backoff_base * (1LL << attempt), error.retry_after());
      base::log::info(kTarget, "Waiting {}ms before retry attempt {}", wait.count(), attempt + 2);
      base::sleep_for(target.stop, wait);
      continue;
    }
    base::log::warn(kTarget,
                    "Failed to send chunk after {} attempts (retry round {}), keeping in queue",
                    attempt + 1, chunk.retry_count + 1);
    // Counted once per pass, not per attempt, so the number shows how many rounds the chunk has
    // been through.
    ++chunk.retry_count;
    hold_back(target.generation, error);
    // A send that failed while stopping may have been cut off by the stop itself, so it is not
    // reported as a stall.
    if (!target.stop.stop_requested()) set_stall(target.generation, stall_of(error));
    return RetryVerdict::kept;
  }
}

// An empty value clears the stall, which happens after a chunk was sent or set aside: the delivery
// is moving again.
void ChunkDelivery::set_stall(std::uint64_t generation, std::optional<DeliveryStall> stall) {
  auto state = state_->write();
  if (state->generation == generation) state->delivery_stall = stall;
}

// Runs one pass: takes the whole queue, adds files nobody holds, sends in capture order and puts
// back whatever still waits. `ran` stays false when there was nothing the pass could work on, such
// as an ended or discarded recording or a missing meeting id, and `kept` tells how many chunks
// went back.
PassOutcome ChunkDelivery::retry_failed_chunks(const shell::AppHandle& /*app*/,
                                               std::uint64_t generation, std::uint32_t max_retries,
                                               std::stop_token stop) {
  PassOutcome outcome;
  const PassGate gate(*this, generation);
  {
    // Looked at only after the gate has opened, because the recording may have ended or been
    // discarded while this thread waited its turn.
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
    if (state->generation != generation) return outcome;
    transcription_id = state->transcription_id;
    // The queue is emptied in one step, so chunks that fail during the pass land in a fresh queue.
    // The clear() matters because a moved-from vector has no guaranteed content.
    batch = std::move(state->failed_chunk_queue);
    state->failed_chunk_queue.clear();
    store = state->chunk_store;
  }
  outcome.ran = true;
  // Everything on disk that nobody holds joins this pass, however long the outage was.
  if (store) {
    // The batch has just left the queue, so unheld_files can no longer see its files there;
    // without this set they would be found on disk and sent twice.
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
    // Tells drain_backlog to stop: another pass would find the same chunks and still no meeting to
    // send them to.
    outcome.ran = false;
    return outcome;
  }

  base::log::info(kTarget, "Retrying {} failed chunks", batch.size());
  const RetryTarget target{generation, *transcription_id, base_url, store, max_retries, stop};
  // From the first chunk that is kept or left unsent on, the chunks wait for the next pass:
  // nothing newer overtakes one that still waits.
  std::size_t waiting_from = batch.size();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    // Once a stop is requested, the next chunk is marked unsent without being read or encoded, and
    // the loop ends there.
    const RetryVerdict verdict =
        stop.stop_requested() ? RetryVerdict::unsent : retry_chunk(target, batch[i]);
    if (verdict == RetryVerdict::sent) ++outcome.sent;
    if (verdict == RetryVerdict::dropped) ++outcome.dropped;
    if (verdict == RetryVerdict::kept || verdict == RetryVerdict::unsent) {
      waiting_from = i;
      break;
    }
  }
  // If the third of five chunks is kept, waiting_from is 2: the first two are removed as settled
  // and the last three go back, so `kept` becomes 3.
  batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(waiting_from));
  if (batch.empty()) return outcome;

  auto state = state_->write();
  if (state->generation != generation) return outcome;  // the recording ended; its files stay
  base::log::warn(kTarget, "Re-queuing {} chunks that failed all retry attempts", batch.size());
  outcome.kept = batch.size();
  auto& queue = state->failed_chunk_queue;
  // Ahead of what was queued meanwhile: those are newer.
  queue.insert(queue.begin(), std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.end()));
  sort_by_capture_time(queue);
  return outcome;
}

// Gives a recording that has just received its meeting id a store under that id, by moving the
// pending store or opening a new one. Returns true when such a store is in place, also when it
// already was. On failure the recording goes on with the pending store or with memory.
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
    return false;
  }
  const std::shared_ptr<ChunkStore> store = std::move(opened).value();
  {
    auto state = state_->write();
    // Ended meanwhile: its files are the meeting's now, for the next start's delivery.
    if (state->generation != generation) return false;
    // Set under the same write lock as the renaming below, so nobody sees the new store together
    // with a queue that still names the old folder.
    state->chunk_store = store;
    if (pending) {
      base::MutexLock lock(pass_mutex_);
      // Remembered for chunks that are in the channel or in the sender's hands: relocated and
      // end_flight look their old folder up here.
      adopted_dirs_[pending->dir()] = store->dir();
      auto rename = [&](const fs::path& path) {
        return path.parent_path() == pending->dir() ? store->dir() / path.filename() : path;
      };
      for (auto& chunk : state->failed_chunk_queue) {
        if (chunk.file_path) chunk.file_path = rename(*chunk.file_path);
      }
      // A set's elements cannot be changed in place, so a renamed copy is built and swapped in.
      std::set<fs::path> flying;
      for (const auto& path : in_flight_) flying.insert(rename(path));
      in_flight_.swap(flying);
    }
  }
  // Runs after the state lock is released, because it takes that lock again for each chunk.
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

// Writes queued chunks that exist only in memory to the store, and returns how many succeeded. The
// ids are collected first and each entry is looked up again, since the queue may change while
// files are written without the state lock; positions or iterators would not survive that.
std::size_t ChunkDelivery::write_memory_chunks(std::uint64_t generation,
                                               const std::shared_ptr<ChunkStore>& store) {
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
      // A copy, because the samples are written after the lock is released and the entry may be
      // gone by then.
      copy = PersistedChunk{it->retry_count, it->captured_at_unix_ms, it->samples, it->sequence};
    }
    auto tmp = write_chunk_tmp(*store, id, view_of(copy));
    if (!tmp.ok()) continue;
    auto state = state_->write();
    const auto it =
        std::find_if(state->failed_chunk_queue.begin(), state->failed_chunk_queue.end(),
                     [&](const FailedChunk& c) { return c.chunk_id == id && !c.file_path; });
    // Published only if the entry is still queued without a file and the store is still the
    // current one. Otherwise the temporary file is removed, as a published one would stand for a
    // chunk somebody else already has.
    if (state->generation == generation && state->chunk_store == store &&
        it != state->failed_chunk_queue.end()) {
      if (auto published = publish_chunk_file(*tmp); published.ok()) {
        it->file_path = std::move(published).value();
        it->sample_count = it->samples.size();
        it->samples = {};  // on disk now: not held twice
        ++written;
        continue;
      }
    }
    remove_quietly(*tmp);
  }
  return written;
}

// ---- the chunk sender ----------------------------------------------------------------------

std::optional<std::string> ChunkDelivery::retry_transcription_session(const shell::AppHandle& app,
                                                                      std::uint64_t generation) {
  {
    // Proceeds only if the recording is current, lacks an id, asked for a retry, was not discarded
    // and has attempts left. Otherwise the caller gets no id and queues its chunk.
    const auto state = state_->read();
    if (state->generation != generation || !state->session_retry_needed ||
        state->session_retry_attempts >= kSessionRetryLimit || state->transcription_id ||
        state->session_discarded) {
      return std::nullopt;
    }
  }
  base::log::info(kTarget, "🔄 Attempting to retry transcription session creation...");
  const std::string base_url = transcription_->base_url();
  // Called without any lock, since it waits on the network; everything checked above may have
  // changed when it returns and is looked at again.
  auto opened = transcription_->start_transcription_session(base_url);
  if (!opened.ok()) {
    const std::string text = opened.error().to_string();
    base::log::error(kTarget, "❌ Transcription session retry failed: {}", text);
    auto state = state_->write();
    if (state->generation == generation) {
      // Only failures count towards kSessionRetryLimit; once it is reached, later chunks no longer
      // trigger an attempt.
      ++state->session_retry_attempts;
      state->last_session_error = text;
      state->delivery_stall = stall_of(opened.error());
    }
    return std::nullopt;
  }
  const std::string id = std::move(opened).value();
  base::log::info(kTarget, "✅ Transcription session retry successful! ID: {}", id);
  bool discarded = false;
  {
    auto state = state_->write();
    if (state->generation != generation || state->transcription_id) return std::nullopt;
    discarded = state->session_discarded;
    if (!discarded) {
      state->transcription_id = id;
      state->session_retry_needed = false;
      state->last_session_error.reset();
    }
  }
  if (discarded) {
    // The recording was discarded while the session opened: the meeting goes too.
    base::log::info(kTarget, "Recording discarded while its session opened; deleting meeting {}",
                    id);
    if (auto deleted = transcription_->discard_transcription(id, base_url); !deleted.ok()) {
      base::log::warn(kTarget, "Failed to delete meeting {} of the discarded recording: {}", id,
                      deleted.error().to_string());
    }
    return std::nullopt;
  }
  if (auto emitted =
          app.emit("transcription-session-started", nlohmann::json{{"transcription_id", id}});
      !emitted.ok()) {
    base::log::error(kTarget, "Failed to emit transcription-session-started event on retry: {}",
                     emitted.error().to_string());
  }
  // The result is not needed: without the store the chunks are still delivered, from the pending
  // folder or from memory.
  adopt_session_store(app, generation, id);
  return id;
}

// Repeats passes until nothing is queued. A further round is needed when chunks were added while
// the last pass was sending.
void ChunkDelivery::drain_backlog(const shell::AppHandle& app, std::uint64_t generation,
                                  std::stop_token stop) {
  while (!stop.stop_requested()) {
    const PassOutcome outcome = retry_failed_chunks(app, generation, kRetryPassAttempts, stop);
    // A kept chunk means the pass met an obstacle. Going round again at once would only hit it
    // again, so the rest waits for a later call.
    if (!outcome.ran || outcome.kept > 0) return;
    const auto state = state_->read();
    if (state->generation != generation || state->failed_chunk_queue.empty()) return;
  }
}

// Uploads one chunk from the sender, or queues it when older ones still wait. It gets a single
// attempt here; repeats are left to the retry passes. Each way out ends the file's flight,
// directly or through keep_chunk, so the file does not stay hidden from later passes.
void ChunkDelivery::deliver_chunk(const shell::AppHandle& app, std::uint64_t generation,
                                  const std::string& id, AudioChunk chunk, std::stop_token stop) {
  chunk.file_path = relocated(chunk.file_path);  // its store may have been adopted just now
  // The backlog is always attempted before a newer chunk is uploaded.
  drain_backlog(app, generation, stop);
  // The queue may still hold chunks here, because drain_backlog gives up at the first one it has
  // to keep.
  std::size_t waiting = 0;
  {
    const auto state = state_->read();
    waiting = state->failed_chunk_queue.size();
  }
  if (waiting > 0 || stop.stop_requested()) {
    base::log::warn(
        kTarget, "[CHUNK SENDER] {} older chunk(s) still waiting — queuing this chunk behind them",
        waiting);
    keep_chunk(generation, std::move(chunk));
    return;
  }
  std::string pcm;
  if (chunk.samples.empty() && chunk.file_path) {
    std::shared_ptr<ChunkStore> store;
    {
      const auto state = state_->read();
      if (state->generation == generation) store = state->chunk_store;
    }
    auto read = read_stored_samples(generation, store, *chunk.file_path, chunk.sample_count);
    if (!read) {
      end_flight(chunk.file_path);  // nothing of it is left to deliver
      return;
    }
    // The count follows the audio actually read, so the empty check and the logs below match what
    // is uploaded.
    chunk.sample_count = read->size();
    pcm = samples_to_s16le(*read);
  } else {
    pcm = samples_to_s16le(chunk.samples);
  }
  const std::size_t count = sample_count_of(chunk);
  if (count == 0) {
    // No audio: nothing is uploaded.
    delete_file_if_stored(generation, chunk.file_path);
    end_flight(chunk.file_path);
    return;
  }
  // A stand-alone entry that serves only to build the key: with the same number or file name, a
  // later retry sends the same key as this first attempt.
  FailedChunk named;
  named.sequence = chunk.sequence;
  named.file_path = chunk.file_path;
  auto sent = transcription_->send_encoded_chunk(pcm, id, transcription_->base_url(), stop,
                                                 idempotency_key(id, named));
  pcm = std::string();
  if (sent.ok()) {
    base::log::info(kTarget, "[CHUNK SENDER] Chunk sent successfully ({} samples)", count);
    delete_file_if_stored(generation, chunk.file_path);
    end_flight(chunk.file_path);
    set_stall(generation, std::nullopt);
    return;
  }
  const AppError& error = sent.error();
  base::log::error(kTarget, "[CHUNK SENDER] Failed to send chunk: {}", error.to_string());
  if (const int status = error.http_status().value_or(0);
      is_sign_in_refusal(error) || is_refusal_status(status)) {
    // Its first refusal: the retry passes count the next ones.
    if (!stop.stop_requested()) set_stall(generation, stall_of(error));
    // A sign-in refusal whose status is not a refusal status is queued with 0, so it does not
    // count as the first refusal.
    keep_chunk(generation, std::move(chunk), is_refusal_status(status) ? status : 0);
    return;
  }
  if (should_retry_chunk(error)) {
    // The wait is noted before the chunk is queued; the next attempt is made by a retry pass,
    // which waits it out in wait_for_back_end.
    hold_back(generation, error);
    if (!stop.stop_requested()) set_stall(generation, stall_of(error));
    keep_chunk(generation, std::move(chunk));
    return;
  }
  // The distinction only changes the log line; in both cases the chunk is set aside and not sent
  // again.
  if (is_client_error(error)) {
    base::log::warn(kTarget, "Client error (4xx) encountered, not retrying this chunk: {}",
                    error.to_string());
  } else {
    base::log::error(kTarget, "Server error indicates chunk should not be retried: {}",
                     error.to_string());
  }
  keep_aside(generation, chunk.file_path, count, error);
  end_flight(chunk.file_path);
}

// The sender's main loop: takes chunks until the channel closes or a stop is requested, then
// settles the backlog and signals completion. After a stop it still empties the channel, but
// stores and queues the chunks instead of uploading them.
void ChunkDelivery::run_chunk_sender(const shell::AppHandle& app, std::uint64_t generation,
                                     base::Receiver<AudioChunk> chunks,
                                     base::Sender<ChunksDrained> completion, std::stop_token stop) {
  base::log::info(kTarget, "[CHUNK SENDER] Background chunk sender task started");
  while (true) {
    base::Received<AudioChunk> received{base::RecvStatus::empty, std::nullopt};
    if (stop.stop_requested()) {
      // Does not block: when nothing is left, or the channel is closed, the loop ends.
      received = chunks.try_recv();  // what is left goes to disk below, unsent
      if (!received.ok()) break;
    } else {
      received = chunks.recv(stop);  // woken by a chunk, the last sender's end or the stop
      // Loops back rather than leaving, so chunks that are already in the channel are collected by
      // the branch above.
      if (received.status == base::RecvStatus::empty) continue;  // stopped: the drain above
      if (received.status == base::RecvStatus::closed) break;
    }
    AudioChunk chunk = std::move(*received.value);
    chunk.file_path = relocated(chunk.file_path);  // written before its store was adopted
    // Taken before the chunk is moved away, because the log lines below still need it.
    const std::size_t count = sample_count_of(chunk);
    bool stale = false;
    bool discarded = false;
    std::optional<std::string> id;
    {
      const auto state = state_->read();
      stale = state->generation != generation;
      discarded = state->session_discarded;
      id = state->transcription_id;
    }
    if (stale) {
      // Its file (if any) stays for the next start's delivery.
      base::log::warn(kTarget, "[CHUNK SENDER] Recording ended — dropping chunk ({} samples)",
                      count);
      // Nothing will send this chunk in this run, so its entry in the in-flight set is no longer
      // needed.
      end_flight(chunk.file_path);
      continue;
    }
    if (discarded) {
      base::log::info(kTarget, "[CHUNK SENDER] Session discarded — dropping chunk ({} samples)",
                      count);
      // Unlike the ended recording above, a discarded one must leave no audio behind, so the file
      // is deleted.
      if (chunk.file_path) delete_chunk_file(*chunk.file_path);
      end_flight(chunk.file_path);
      continue;
    }
    base::log::info(kTarget, "[CHUNK SENDER] Received chunk to send: {} samples ({:.2f}s) {}",
                    count, seconds_of(count), chunk.is_final ? "[FINAL]" : "");
    // Normally on disk since the cut; a chunk that is not (no store then) is written now.
    if (!chunk.file_path) write_ahead(generation, chunk);
    // Checked after the write, so that a chunk taken during a stop reaches the disk if possible
    // before it is queued.
    if (stop.stop_requested()) {
      keep_chunk(generation, std::move(chunk));
      continue;
    }
    if (!id) {
      base::log::warn(kTarget, "[CHUNK SENDER] No transcription ID - attempting session retry...");
      // On success the store may just have been adopted and the file moved; deliver_chunk
      // therefore translates the chunk's path again.
      id = retry_transcription_session(app, generation);
      if (id) {
        base::log::info(kTarget, "[CHUNK SENDER] ✅ Transcription session retry successful!");
      } else {
        base::log::warn(
            kTarget,
            "[CHUNK SENDER] No transcription ID after retry — persisting chunk to disk (size: {} "
            "samples, {:.2f}s)",
            count, seconds_of(count));
        keep_chunk(generation, std::move(chunk));
      }
    }
    const bool is_final = chunk.is_final;
    if (id) deliver_chunk(app, generation, *id, std::move(chunk), stop);
    if (is_final) {
      base::log::info(
          kTarget,
          "[CHUNK SENDER] Final chunk processed — keeping the loop alive to drain any remaining "
          "queued chunks");
    }
  }

  bool discarded = false;
  bool ended = false;
  {
    // The state is read afresh, since the recording may have ended or been discarded after the
    // last chunk was handled.
    const auto state = state_->read();
    discarded = state->session_discarded;
    ended = state->generation != generation;
  }
  if (ended) {
    base::log::warn(kTarget, "[CHUNK SENDER] Recording ended — skipping final retry pass");
  } else if (discarded) {
    base::log::info(kTarget, "[CHUNK SENDER] Session discarded — skipping final retry pass");
  } else if (stop.stop_requested()) {
    std::size_t memory_only = 0;
    {
      const auto state = state_->read();
      for (const auto& c : state->failed_chunk_queue) memory_only += c.file_path ? 0 : 1;
    }
    if (memory_only == 0) {
      base::log::info(kTarget,
                      "[CHUNK SENDER] Stopping — failed chunks stay on disk for a later pass");
    } else {
      // What could not be written is not on disk: the line says so (a quit on a full disk).
      base::log::warn(kTarget,
                      "[CHUNK SENDER] Stopping — {} failed chunk(s) held in memory only (they "
                      "could not be written) are not on disk; those on disk stay for a later pass",
                      memory_only);
    }
  } else {
    base::log::info(kTarget, "[CHUNK SENDER] Channel drained — running final retry pass");
    drain_backlog(app, generation, stop);
  }
  base::log::info(kTarget,
                  "[CHUNK SENDER] Final retry pass complete — signaling pipeline completion");
  // Sent whichever branch was taken above, and after the final drain, so whoever waits for it is
  // also released when the recording was stopped, discarded or replaced.
  if (completion.send(ChunksDrained{}) != base::SendStatus::ok) {
    base::log::error(kTarget, "[CHUNK SENDER] Failed to signal completion: {}", "channel closed");
  }
  base::log::info(kTarget, "[CHUNK SENDER] Background chunk sender task ended");
}

}  // namespace app_lib::recording_service
