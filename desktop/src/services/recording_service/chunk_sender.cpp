// ChunkDelivery, part two: the chunk sender task and its session retry.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "services/recording_service/chunk_delivery.h"

namespace app_lib::recording_service {
namespace {

constexpr const char* kTarget = kRecordingServiceTarget;

float seconds_of(std::size_t samples) { return static_cast<float>(samples) / kSampleRate; }

}  // namespace

// Opens the missing session without holding the state lock during the request: it checks the
// state, asks the server, then checks again under the write lock before publishing the id. An id
// is returned only when this call stored it; nullopt otherwise leaves the chunk to the caller.
std::optional<std::string> ChunkDelivery::retry_transcription_session(const shell::AppHandle& app,
                                                                      std::uint64_t generation) {
  {
    const auto state = state_->read();
    // Each failed request of the recording raises session_retry_attempts below, so once
    // kSessionRetryLimit is reached later chunks are queued without another request.
    if (state->generation != generation || !state->session_retry_needed ||
        state->session_retry_attempts >= kSessionRetryLimit || state->transcription_id ||
        state->session_discarded) {
      return std::nullopt;
    }
  }
  base::log::info(kTarget, "🔄 Attempting to retry transcription session creation...");
  // Read once, so that a meeting that has to be deleted again below is deleted on the server that
  // opened it.
  const std::string base_url = transcription_->base_url();
  auto opened = transcription_->start_transcription_session(base_url);
  if (!opened.ok()) {
    const std::string text = opened.error().to_string();
    base::log::error(kTarget, "❌ Transcription session retry failed: {}", text);
    auto state = state_->write();
    if (state->generation == generation) {
      ++state->session_retry_attempts;
      state->last_session_error = text;
    }
    return std::nullopt;
  }
  const std::string id = std::move(opened).value();
  base::log::info(kTarget, "✅ Transcription session retry successful! ID: {}", id);
  bool discarded = false;
  {
    auto state = state_->write();
    // The request ran unlocked, so another recording may have started or an id may have been set
    // meanwhile; an id already in the state is not replaced.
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
  // The event only informs the listeners: if it cannot be emitted the session still stands and the
  // store is still adopted.
  if (auto emitted =
          app.emit("transcription-session-started", nlohmann::json{{"transcription_id", id}});
      !emitted.ok()) {
    base::log::error(kTarget, "Failed to emit transcription-session-started event on retry: {}",
                     emitted.error().to_string());
  }
  // Comes after the id is in the state, because adopt_session_store refuses an id that differs
  // from the state's. Its result is not needed: without adoption the chunks are delivered from
  // where they are.
  adopt_session_store(app, generation, id);
  return id;
}

// Runs pass after pass until the queue is empty, so chunks queued during one pass go out in the
// next. It gives up when a pass could not run or had to keep a chunk, since repeating at once
// would meet the same back end.
void ChunkDelivery::drain_backlog(const shell::AppHandle& app, std::uint64_t generation,
                                  std::stop_token stop) {
  while (!stop.stop_requested()) {
    const PassOutcome outcome = retry_failed_chunks(app, generation, kRetryPassAttempts, stop);
    if (!outcome.ran || outcome.kept > 0) return;
    const auto state = state_->read();
    if (state->generation != generation || state->failed_chunk_queue.empty()) return;
  }
}

// Ends in one of three ways: uploaded and its file deleted, queued for a retry pass, or given up.
// The chunk's path is in in_flight_ on entry, so each way out must release it, either through
// end_flight here or inside keep_chunk.
void ChunkDelivery::deliver_chunk(const shell::AppHandle& app, std::uint64_t generation,
                                  const std::string& id, AudioChunk chunk, std::stop_token stop) {
  chunk.file_path = relocated(chunk.file_path);  // its store may have been adopted just now
  // The backlog is always attempted before a newer chunk is uploaded.
  drain_backlog(app, generation, stop);
  std::size_t waiting = 0;
  {
    const auto state = state_->read();
    waiting = state->failed_chunk_queue.size();
  }
  // Keeps the upload order equal to the capture order: if chunk 4 is kept by the pass, chunk 5
  // joins the queue after it and is not sent now. A stop takes the same way, even with an empty
  // queue.
  if (waiting > 0 || stop.stop_requested()) {
    base::log::warn(
        kTarget, "[CHUNK SENDER] {} older chunk(s) still waiting — queuing this chunk behind them",
        waiting);
    keep_chunk(generation, std::move(chunk), 0);
    return;
  }
  std::string pcm;
  // write_ahead empties the samples of a chunk it put on disk, except the final one, which is
  // therefore encoded from memory even though it has a file.
  if (chunk.samples.empty() && chunk.file_path) {
    std::shared_ptr<ChunkStore> store;
    {
      const auto state = state_->read();
      if (state->generation == generation) store = state->chunk_store;
    }
    auto read = read_stored_samples(store, *chunk.file_path);
    if (!read) {
      end_flight(chunk.file_path);  // nothing of it is left to deliver
      return;
    }
    // A salvaged file can hold fewer samples than were cut, so the count follows what was really
    // read.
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
  // Carries just the fields idempotency_key reads, so this upload and a later retry of the same
  // chunk use one key: meeting "m" and sequence 4 give "m:4" both times.
  FailedChunk named;
  named.sequence = chunk.sequence;
  named.file_path = chunk.file_path;
  auto sent = transcription_->send_encoded_chunk(pcm, id, transcription_->base_url(), stop,
                                                 idempotency_key(id, named));
  // Drops the encoded audio now, as nothing below needs it.
  pcm = std::string();
  if (sent.ok()) {
    base::log::info(kTarget, "[CHUNK SENDER] Chunk sent successfully ({} samples)", count);
    // Deleted while still in flight. If end_flight came first, a pass listing the store in between
    // would take the delivered file for an unsent one.
    delete_file_if_stored(generation, chunk.file_path);
    end_flight(chunk.file_path);
    return;
  }
  const AppError& error = sent.error();
  base::log::error(kTarget, "[CHUNK SENDER] Failed to send chunk: {}", error.to_string());
  if (should_retry_chunk(error)) {
    // Noted before the chunk is queued, so that the next pass already finds the wait the server
    // asked for.
    hold_back(generation, error);
    keep_chunk(generation, std::move(chunk), 0);
    return;
  }
  if (is_client_error(error)) {
    base::log::warn(kTarget, "Client error (4xx) encountered, not retrying this chunk: {}",
                    error.to_string());
  } else {
    base::log::error(kTarget, "Server error indicates chunk should not be retried: {}",
                     error.to_string());
  }
  // Moved out of the store's own listing before the flight ends, for otherwise the next pass would
  // pick up the refused file again.
  keep_aside(generation, chunk.file_path, count, error);
  end_flight(chunk.file_path);
}

// Handles one chunk at a time until the channel closes or, after a stop, until it is empty, then
// runs a last pass if the recording still wants one and reports completion in every case.
void ChunkDelivery::run_chunk_sender(const shell::AppHandle& app, std::uint64_t generation,
                                     base::Receiver<AudioChunk> chunks,
                                     base::Sender<ChunksDrained> completion, std::stop_token stop) {
  base::log::info(kTarget, "[CHUNK SENDER] Background chunk sender task started");
  while (true) {
    base::Received<AudioChunk> received{base::RecvStatus::empty, std::nullopt};
    if (stop.stop_requested()) {
      received = chunks.try_recv();  // what is left goes to disk below, unsent
      if (!received.ok()) break;
    } else {
      // Waits no longer than receive_poll at a time, so that a stop is noticed even when no chunk
      // arrives.
      received = chunks.recv_for(options_.receive_poll);
      if (received.status == base::RecvStatus::timeout) continue;
      if (received.status == base::RecvStatus::closed) break;
    }
    AudioChunk chunk = std::move(*received.value);
    chunk.file_path = relocated(chunk.file_path);  // written before its store was adopted
    const std::size_t count = sample_count_of(chunk);
    bool stale = false;
    bool discarded = false;
    std::optional<std::string> id;
    {
      // One consistent look at the state, released before any file work or request. Staleness is
      // tested first below, because the other two fields then belong to a different recording.
      const auto state = state_->read();
      stale = state->generation != generation;
      discarded = state->session_discarded;
      id = state->transcription_id;
    }
    if (stale) {
      // Its file (if any) stays for the next start's delivery.
      base::log::warn(kTarget, "[CHUNK SENDER] Recording ended — dropping chunk ({} samples)",
                      count);
      end_flight(chunk.file_path);
      continue;
    }
    if (discarded) {
      base::log::info(kTarget, "[CHUNK SENDER] Session discarded — dropping chunk ({} samples)",
                      count);
      if (chunk.file_path) delete_chunk_file(*chunk.file_path);
      end_flight(chunk.file_path);
      continue;
    }
    base::log::info(kTarget, "[CHUNK SENDER] Received chunk to send: {} samples ({:.2f}s) {}",
                    count, seconds_of(count), chunk.is_final ? "[FINAL]" : "");
    // Normally on disk since the cut; a chunk that is not (no store then) is written now.
    if (!chunk.file_path) write_ahead(generation, chunk);
    // Tested after the write above, so a chunk met during a stop is on disk where possible before
    // it is queued unsent.
    if (stop.stop_requested()) {
      keep_chunk(generation, std::move(chunk), 0);
      continue;
    }
    if (!id) {
      base::log::warn(kTarget, "[CHUNK SENDER] No transcription ID - attempting session retry...");
      id = retry_transcription_session(app, generation);
      if (id) {
        base::log::info(kTarget, "[CHUNK SENDER] ✅ Transcription session retry successful!");
      } else {
        base::log::warn(
            kTarget,
            "[CHUNK SENDER] No transcription ID after retry — persisting chunk to disk (size: {} "
            "samples, {:.2f}s)",
            count, seconds_of(count));
        // Takes the chunk over; id stays empty, which keeps deliver_chunk below from using it
        // again.
        keep_chunk(generation, std::move(chunk), 0);
      }
    }
    const bool is_final = chunk.is_final;
    if (id) deliver_chunk(app, generation, *id, std::move(chunk), stop);
    // The final chunk does not end the loop; a closed channel or a stop does.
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
    // Read afresh, since the recording may have ended or been discarded during the last upload.
    const auto state = state_->read();
    discarded = state->session_discarded;
    ended = state->generation != generation;
  }
  if (ended) {
    base::log::warn(kTarget, "[CHUNK SENDER] Recording ended — skipping final retry pass");
  } else if (discarded) {
    base::log::info(kTarget, "[CHUNK SENDER] Session discarded — skipping final retry pass");
  } else if (stop.stop_requested()) {
    base::log::info(kTarget,
                    "[CHUNK SENDER] Stopping — failed chunks stay on disk for a later pass");
  } else {
    base::log::info(kTarget, "[CHUNK SENDER] Channel drained — running final retry pass");
    drain_backlog(app, generation, stop);
  }
  base::log::info(kTarget,
                  "[CHUNK SENDER] Final retry pass complete — signaling pipeline completion");
  // Sent whichever branch was taken, so that a skipped pass does not leave the receiver waiting.
  if (completion.send(ChunksDrained{}) != base::SendStatus::ok) {
    base::log::error(kTarget, "[CHUNK SENDER] Failed to signal completion: {}", "channel closed");
  }
  base::log::info(kTarget, "[CHUNK SENDER] Background chunk sender task ended");
}

}  // namespace app_lib::recording_service
