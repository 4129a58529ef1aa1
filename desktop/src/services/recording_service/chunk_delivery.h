// ChunkDelivery: the road of a recording's audio from the chunk channel to the back end.
//
//   pipeline --AudioChunk--> run_chunk_sender --send_audio_chunk--> back end
//                                   |   ^
//               queue_failed_chunk  v   |  retry_failed_chunks (before every upload, at the end,
//          failed_chunk_queue (memory, cap 8) + chunk files on disk        and from stop)
//
// Every chunk reaches the back end once and in capture order, or waits in its file: the
// pipeline hands each chunk to write_ahead when it cuts it, which numbers it, stamps it and
// writes it to the recording's chunk store (flushed, renamed, directory flushed) before it
// is sent (and hands it on without its samples, which the sender reads back from the file, so
// that chunks waiting in the channel hold no audio); the file is removed once the back end has
// confirmed the chunk. A file that fails its check when it is read is salvaged first
// (salvage_chunk_file); an upload without audio is never sent. A chunk that waits
// is an entry of `failed_chunk_queue`; an entry with a file holds no samples (they are read
// back when it is sent), so memory stays flat through an outage of any length. A recording
// without a session writes its chunks (and its journal) to a pending store of its own; when the
// session opens, adopt_session_store renames that store to the meeting's, and every path held
// for it (the queue, the chunks in flight, the chunks still in the channel) follows. Only a
// chunk whose write failed keeps its samples in memory; the meeting's store takes them over.
//
// A retry pass takes the queue and every file of the store that nobody holds, oldest first,
// sends them one by one and stops at the first chunk that still fails, so nothing newer
// overtakes it. The sender uploads a new chunk only when nothing older waits. A chunk the
// back end refuses for good is moved to the store's "rejected/" folder and counted in
// RecordingState's refused seconds; so is one it refuses the same way (a redirect, a 413) in
// kRefusalPasses passes in a row. A 401 keeps the chunk for a new sign-in. Any 2xx delivers a
// chunk, whatever its body (past a small cap it is dropped unread). While chunks wait the state
// names the cause (`delivery_stall`: no connection, refused, sign in again). Every upload carries
// the idempotency key
// "<meeting id>:<chunk number>". When the back end answers 429 or 503 with a Retry-After, the
// next attempt of that chunk (in this pass or a later one) waits at least that long, up to
// kRetryAfterCap, instead of the own back-off when that is shorter.
//
// Generations: every call names the RecordingState::generation of the recording it works for.
// A call whose generation is no longer the state's (the recording was cleaned up, perhaps a new
// one started) changes nothing in the state and uploads nothing under the newer recording's id.
//
// How the recording service wires it (one ChunkDelivery per RecordingService):
//   start:     with the recording's pending store in the state, before the session:
//              spawn:  base::spawn_owned("chunk-sender", [=](std::stop_token st) {
//                        delivery->run_chunk_sender(app, generation, chunk_rx, completion_tx, st);
//                        })
//   pipeline:  args.sink = delivery (the ChunkSink of every pipeline: write_ahead at each cut,
//              keep_chunk for a chunk the channel refused, journal for the streaming buffer)
//   session:   once the start (or a retry) has it: adopt_session_store(app, generation, id)
//   stop:      each finalization round: delivery->retry_failed_chunks(app, generation, 0)
//
// Thread-safety: every method may be called from any thread; they block (network, files,
// waits) and take the RecordingState lock only for short holds, never across a request, a wait,
// an event emission or a chunk write. Retry passes of one generation never overlap: a second
// pass waits for the first to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/rw_lock.h"
#include "base/thread_annotations.h"
#include "services/recording_service/audio_format.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/chunk_sink.h"
#include "services/recording_service/upload_failures.h"
#include "services/recording_state.h"
#include "services/transcription_service.h"
#include "shell/app.h"

namespace app_lib::recording_service {

inline constexpr std::uint32_t kSessionRetryLimit = 3;
inline constexpr std::uint32_t kRetryPassAttempts = 3;

struct DeliveryOptions {
  // A retry pass waits backoff_base << k after failed attempt k (k from 0) of a chunk.
  std::chrono::milliseconds backoff_base{1'000};
  // Stamps `captured_at_unix_ms` of queued chunks.
  std::shared_ptr<const base::Clock> clock = base::system_clock();
};

// What one retry pass did.
struct PassOutcome {
  // False when the pass could not run: an ended recording, a discarded one, or no
  // transcription id yet.
  bool ran = false;
  std::size_t sent = 0;     // delivered
  std::size_t dropped = 0;  // given up for good (not retryable)
  std::size_t kept = 0;     // put back into the queue
};

class ChunkDelivery final : public ChunkSink {
 public:
  ChunkDelivery(std::shared_ptr<base::RwLock<RecordingState>> recording_state,
                std::shared_ptr<TranscriptionService> transcription_service,
                DeliveryOptions options = {});

  // At the cut: gives the chunk its number and capture stamp and writes it to the recording's
  // chunk store when it has one (a failed write is logged and the chunk stays in memory). The
  // chunk's file is then in flight: no retry pass takes it until keep_chunk or the sender has
  // handled the chunk.
  void write_ahead(std::uint64_t generation, AudioChunk& chunk) override;
  // A chunk that was written ahead but not sent (back-pressure, a stopping sender, a failed
  // upload): it joins the queue, without its samples when it has a file.
  void keep_chunk(std::uint64_t generation, AudioChunk chunk) override;
  // The same for a chunk the service refused once with `refused_status` (0: not refused).
  void keep_chunk(std::uint64_t generation, AudioChunk chunk, int refused_status);
  // The streaming buffer's journal in the recording's chunk store: `restart` begins it anew
  // (after a cut: the remainder, numbered as the next chunk will be), otherwise `samples` are
  // appended. Without a store nothing happens; a failed write is logged.
  bool journal(std::uint64_t generation, std::span<const float> samples, bool restart) override;
  // Both: keeps samples that could not be sent. Never fails for the caller.
  void queue_failed_chunk(std::uint64_t generation, std::vector<float> samples);

  // One pass over the backlog (see the header comment). `max_retries`: attempts per chunk after
  // the first (3 from the sender, 0 from stop). Without a transcription id the chunks stay
  // queued; after a discard the pass does nothing. `stop` ends its waits and its uploads early,
  // keeping what is left. Callers read the queue length afterwards.
  PassOutcome retry_failed_chunks(const shell::AppHandle& app, std::uint64_t generation,
                                  std::uint32_t max_retries, std::stop_token stop = {});

  // Start's look at the chunk files left in the recording's store: each joins the queue
  // (without its samples). Returns how many files were found.
  std::size_t hydrate_failed_chunks(std::uint64_t generation);

  // Gives a session obtained after start its chunk store: the recording's pending store is
  // renamed to the meeting's (no write, no retry pass of the recording runs meanwhile), or,
  // without one, the meeting's store is opened; then every chunk held only in memory is written
  // there. False when the store cannot be opened (what was not moved stays where it was).
  bool adopt_session_store(const shell::AppHandle& app, std::uint64_t generation,
                           const std::string& transcription_id);

  // The chunk sender task body; runs until the chunk channel has closed and drained (or `stop`
  // is requested: what is still queued in the channel is then kept on disk unsent), makes the
  // final retry pass unless the recording was discarded, and puts one ChunksDrained on
  // `completion`. Run it on a thread of its own.
  void run_chunk_sender(const shell::AppHandle& app, std::uint64_t generation,
                        base::Receiver<AudioChunk> chunks, base::Sender<ChunksDrained> completion,
                        std::stop_token stop = {});

  const DeliveryOptions& options() const { return options_; }

 private:
  class PassGate;
  // What became of one chunk of a retry pass: delivered; given up (refused for good, or
  // nothing of it left to read); done without an upload (no audio); kept after its last
  // attempt failed; or not tried because the pass was asked to stop.
  enum class RetryVerdict { sent, dropped, done, kept, unsent };
  // What every chunk of one pass is sent with.
  struct RetryTarget {
    std::uint64_t generation = 0;
    std::string transcription_id;
    std::string base_url;
    std::shared_ptr<ChunkStore> store;
    std::uint32_t max_retries = 0;
    std::stop_token stop;
  };
  // One chunk of a pass: its samples read back, its attempts with their back-off, and its
  // file deleted, moved aside or left for the next pass.
  RetryVerdict retry_chunk(const RetryTarget& target, FailedChunk& chunk);
  std::optional<std::string> retry_transcription_session(const shell::AppHandle& app,
                                                         std::uint64_t generation);
  // Sends the chunk now, or queues it when older chunks still wait or the upload fails.
  void deliver_chunk(const shell::AppHandle& app, std::uint64_t generation, const std::string& id,
                     AudioChunk chunk, std::stop_token stop);
  // Passes until the backlog is empty or a pass leaves something behind.
  void drain_backlog(const shell::AppHandle& app, std::uint64_t generation, std::stop_token stop);
  // Entries for the store's files that are neither in `held`, in the queue nor in flight.
  std::vector<FailedChunk> unheld_files(std::uint64_t generation,
                                        const std::shared_ptr<ChunkStore>& store,
                                        const std::set<std::filesystem::path>& held);
  // The samples of a chunk file; a damaged one is salvaged first (salvage_chunk_file). None
  // when nothing of it is left to deliver. `expected`: the samples it had when cut (0: not
  // known); a shorter read is made up with silence at its end, and what is missing is counted
  // as lost (note_lost).
  std::optional<std::vector<float>> read_stored_samples(std::uint64_t generation,
                                                        const std::shared_ptr<ChunkStore>& store,
                                                        const std::filesystem::path& path,
                                                        std::uint64_t expected);
  // Audio known lost on this computer: counted in the state's lost seconds, an error line, and
  // the meeting marked as owing its finalize.
  void note_lost(std::uint64_t generation, const ChunkStore& store, std::uint64_t samples,
                 const std::filesystem::path& path);
  void delete_file_if_stored(std::uint64_t generation,
                             const std::optional<std::filesystem::path>& path);
  // A chunk refused for good: its file goes to "rejected/", its seconds are counted, an error
  // line names them.
  void keep_aside(std::uint64_t generation, const std::optional<std::filesystem::path>& path,
                  std::uint64_t sample_count, const AppError& error);
  void end_flight(const std::optional<std::filesystem::path>& path);
  // Whether the last write to the recording's store failed (the pages warn of a full disk).
  void set_write_failed(std::uint64_t generation, bool failed);
  // What the state says stands in the way of delivery (none: nothing).
  void set_stall(std::uint64_t generation, std::optional<DeliveryStall> stall);
  // Where a chunk file written to a pending store is now that its meeting adopted the store.
  std::optional<std::filesystem::path> relocated(const std::optional<std::filesystem::path>& path);
  // Writes every chunk of the queue held only in memory to `store`; returns how many.
  std::size_t write_memory_chunks(std::uint64_t generation,
                                  const std::shared_ptr<ChunkStore>& store);
  // A chunk kept after `error`: its Retry-After (if any) holds the next attempt back.
  void hold_back(std::uint64_t generation, const AppError& error);
  // Waits out what is left of a held-back retry of this generation (or until `stop`).
  void wait_for_back_end(std::uint64_t generation, std::stop_token stop);
  std::string idempotency_key(const std::string& transcription_id, const FailedChunk& chunk) const;
  // Milliseconds since the epoch by the clock, strictly increasing from call to call.
  std::uint64_t now_unix_ms();

  // Constant after construction.
  const std::shared_ptr<base::RwLock<RecordingState>> state_;
  const std::shared_ptr<TranscriptionService> transcription_;
  const DeliveryOptions options_;

  // Generations with a retry pass under way.
  base::Mutex pass_mutex_;
  std::condition_variable pass_done_;
  std::set<std::uint64_t> passes_running_ GUARDED_BY(pass_mutex_);
  // Files of chunks written ahead that the sender (or the channel) still holds.
  std::set<std::filesystem::path> in_flight_ GUARDED_BY(pass_mutex_);
  // Pending stores adopted by their meeting: the old directory and the new one.
  std::map<std::filesystem::path, std::filesystem::path> adopted_dirs_ GUARDED_BY(pass_mutex_);
  // Held across a chunk or journal write and across an adoption, so that nothing is written to
  // a store while it moves. Taken before pass_mutex_ and the RecordingState lock.
  base::Mutex store_mutex_;
  // No upload of that generation before this time (by options_.clock): a Retry-After.
  struct HeldBack {
    std::uint64_t generation = 0;
    base::Clock::SteadyTime until;
  };
  std::optional<HeldBack> held_back_ GUARDED_BY(pass_mutex_);

  std::atomic<std::uint64_t> last_stamp_{0};
};

}  // namespace app_lib::recording_service
