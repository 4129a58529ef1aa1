// ChunkDelivery: the road of a recording's audio from the chunk channel to the back end.
//
//   pipeline --AudioChunk--> run_chunk_sender --send_audio_chunk--> back end
//                                   |   ^
//               queue_failed_chunk  v   |  retry_failed_chunks (before every upload, at the end,
//          failed_chunk_queue (memory, cap 8) + chunk files on disk        and from stop)
//
// Every chunk reaches the back end once and in capture order, or waits in memory and in a
// chunk file: a chunk that cannot be sent is written to the recording's chunk store (when it
// has one) and kept in memory while fewer than 8 are held there; each retry pass takes the
// queue, tops it up from disk (oldest first, 8 at most, skipping every file already held),
// sends the oldest first and stops at the first chunk that still fails, so nothing newer
// overtakes it. The sender uploads a new chunk only when the backlog has emptied; otherwise the
// chunk joins the backlog behind the older ones.
//
// Generations: every call names the RecordingState::generation of the recording it works for.
// A call whose generation is no longer the state's (the recording was cleaned up, perhaps a new
// one started) changes nothing in the state and uploads nothing under the newer recording's id.
//
// How the recording service wires it (one ChunkDelivery per RecordingService):
//   start:     after the session:  hydrate_failed_chunks(generation)
//              spawn:  base::spawn_owned("chunk-sender", [=](std::stop_token st) {
//                        delivery->run_chunk_sender(app, generation, chunk_rx, completion_tx, st); })
//   pipeline:  std::function<void(std::vector<float>)> queue =
//                [delivery, generation](std::vector<float> s) {
//                  delivery->queue_failed_chunk(generation, std::move(s), 0); };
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
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/rw_lock.h"
#include "base/thread_annotations.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/upload_failures.h"
#include "services/recording_state.h"
#include "services/transcription_service.h"
#include "shell/app.h"

namespace app_lib::recording_service {

inline constexpr std::size_t kFailedChunksInMemoryCap = 8;
inline constexpr std::uint32_t kSessionRetryLimit = 3;
inline constexpr std::uint32_t kRetryPassAttempts = 3;
inline constexpr std::size_t kChunkChannelCapacity = 200;
inline constexpr float kSampleRate = 16000.0f;

struct DeliveryOptions {
  // A retry pass waits backoff_base << k after failed attempt k (k from 0) of a chunk.
  std::chrono::milliseconds backoff_base{1'000};
  // How often the sender looks at its stop token while it waits for a chunk.
  std::chrono::milliseconds receive_poll{100};
  // Stamps `captured_at_unix_ms` of queued chunks.
  std::shared_ptr<const base::Clock> clock = base::system_clock();
};

// What one retry pass did.
struct PassOutcome {
  // False when the pass could not run: an ended recording, a discarded one, or no
  // transcription id yet.
  bool ran = false;
  std::size_t sent = 0;      // delivered
  std::size_t dropped = 0;   // given up for good (not retryable)
  std::size_t kept = 0;      // put back into the queue
};

class ChunkDelivery {
 public:
  ChunkDelivery(std::shared_ptr<base::RwLock<RecordingState>> recording_state,
                std::shared_ptr<TranscriptionService> transcription_service, DeliveryOptions options = {});

  // Keeps a chunk that could not be sent: gives it a new id and the current time, writes it to
  // the recording's chunk store (flushed, then published under the state lock), and keeps it in
  // memory while the queue holds fewer than 8 or when it has no file. Never fails for the caller.
  void queue_failed_chunk(std::uint64_t generation, std::vector<float> samples, std::uint32_t retry_count);

  // One pass over the backlog (see the header comment). `max_retries`: attempts per chunk after
  // the first (3 from the sender, 0 from stop). Without a transcription id the chunks stay
  // queued; after a discard the pass does nothing. `stop` ends its waits and its uploads early,
  // keeping what is left. Callers read the queue length afterwards.
  PassOutcome retry_failed_chunks(const shell::AppHandle& app, std::uint64_t generation,
                                  std::uint32_t max_retries, std::stop_token stop = {});

  // Start's reload of the chunk files left in the recording's store: the 8 oldest join the
  // queue, the rest stay on disk for later passes. Returns how many files were found.
  std::size_t hydrate_failed_chunks(std::uint64_t generation);

  // Opens the chunk store of a session obtained after start and writes there every chunk held
  // only in memory. False when the store cannot be opened (the chunks then stay in memory).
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
  std::optional<std::string> retry_transcription_session(const shell::AppHandle& app,
                                                         std::uint64_t generation);
  // Sends the chunk now, or queues it when older chunks still wait or the upload fails.
  void deliver_chunk(const shell::AppHandle& app, std::uint64_t generation, const std::string& id,
                     std::vector<float> samples, std::stop_token stop);
  // Passes until the backlog is empty or a pass leaves something behind.
  void drain_backlog(const shell::AppHandle& app, std::uint64_t generation, std::stop_token stop);
  // Loads the store's files that are neither in `held` nor in the queue, oldest first, and
  // appends up to 8 of them to the queue. Returns how many files were loaded.
  std::size_t refill_from_disk(std::uint64_t generation, const std::shared_ptr<ChunkStore>& store,
                               const std::set<std::filesystem::path>& held, const char* log_line);
  void delete_file_if_stored(std::uint64_t generation, const std::optional<std::filesystem::path>& path);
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

  std::atomic<std::uint64_t> last_stamp_{0};
};

}  // namespace app_lib::recording_service
