// RecordingState and AudioState: the recording's shared state, each kept behind its own
// RwLock in AppState. Getters take the read lock, every transition the write lock; the two
// locks are never held together, and no hold spans a network request, a device call or a
// sleep.
//
// Both records are created once with AppState and live until the process ends: a recording
// changes their fields and never replaces them. `generation` tells one recording from the
// next: start and the clean-up bump it, and every background task of a recording carries the
// value it was started with, so that a task of an ended recording never writes into a newer
// one.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"

namespace app_lib {

class ChunkStore;  // the on-disk store of one recording's failed chunks
namespace audio_core {
struct AudioStreamHandle;  // one open capture stream (audio/core.h)
}
using audio_core::AudioStreamHandle;
struct AudioDeviceSpec;  // a capture device: its name and whether it is an output

// One chunk of the chunk channel from the pipeline to the chunk sender: 16 kHz mono samples
// (480,000 for a full 30 s chunk) and whether it is the recording's last. When it was cut it
// got its number in the recording and its capture stamp and, where the recording has a chunk
// store, its file there (written before it is sent). A chunk on disk that is not the last one
// travels without its samples (`sample_count` says how many its file holds): the sender reads
// them back when it sends it, so that chunks waiting in the channel through an outage hold no
// audio in memory.
struct AudioChunk {
  std::vector<float> samples;
  bool is_final = false;
  std::optional<std::uint64_t> sequence;
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<std::filesystem::path> file_path;
  std::uint64_t sample_count = 0;  // of a chunk whose samples are in its file only
};
// How many samples the chunk holds, in memory or in its file.
inline std::uint64_t sample_count_of(const AudioChunk& chunk) {
  return chunk.samples.empty() ? chunk.sample_count : chunk.samples.size();
}

// A chunk that waits for delivery. A chunk with a file holds no samples in memory: they are
// read back from the file when it is sent.
struct FailedChunk {
  std::vector<float> samples;  // 16 kHz mono; empty when `file_path` is set
  std::uint64_t captured_at_unix_ms = 0;
  std::uint32_t retry_count = 0;
  std::array<std::uint8_t, 16> chunk_id{};         // random version-4 UUID; names the chunk's file
  std::optional<std::filesystem::path> file_path;  // absent when the chunk was not persisted
  std::optional<std::uint64_t> sequence;           // its number in the recording
  std::uint64_t sample_count = 0;
  // The status the service last refused it with (a redirect, 413 ...) and how many passes in
  // a row it answered so.
  int refused_status = 0;
  std::uint32_t refusals = 0;
};

// The item of the completion channel: the chunk sender's "all audio has drained".
struct ChunksDrained {};

// Why the audio that waits is not being delivered: no connection (or the service failing), the
// service refusing a part of it, or the service no longer accepting the sign-in.
enum class DeliveryStall { offline, refused, sign_in };

struct RecordingState {
  std::vector<FailedChunk> failed_chunk_queue;
  std::optional<std::string> transcription_id;
  std::optional<std::string> active_mic_name;
  std::optional<std::uint32_t> sleep_inhibitor_id;
  std::optional<std::chrono::steady_clock::time_point> last_audio_at;
  std::shared_ptr<ChunkStore> chunk_store;  // null while the recording has no chunk store
  bool session_retry_needed = false;
  std::uint32_t session_retry_attempts = 0;
  std::optional<std::string> last_session_error;
  // Audio is being captured (or the pause holds it): from the start until the stop has closed
  // the capture streams, a discard or the clean-up. A stop that failed leaves it false with
  // `finalization_failed` set.
  bool is_recording = false;
  bool is_paused = false;
  bool device_switch_pending = false;
  // While recording: neither source is being captured (the sound system is gone or its streams
  // deliver nothing) and the pipeline tries to reopen them. The pipeline sets and clears it.
  bool capture_interrupted = false;
  bool is_finalizing = false;
  bool is_discarding = false;
  bool finalization_failed = false;
  bool discard_failed = false;
  bool session_discarded = false;
  std::optional<std::chrono::steady_clock::time_point> started_at;
  // The pauses of the recording: when the current one began, and how long the ended ones took.
  std::optional<std::chrono::steady_clock::time_point> paused_at;
  std::chrono::steady_clock::duration paused_for{};
  // The next chunk's number in the recording; start resets it.
  std::uint64_t next_chunk_sequence = 0;
  // Audio of the last recording that the back end refused for good (its chunks are kept aside
  // in the meeting's "rejected/" folder); start resets both, the clean-up keeps them.
  std::uint64_t refused_chunks = 0;
  double refused_seconds = 0;
  // Audio of the recording known to be lost on this computer (a chunk file read back empty or
  // short); start resets it.
  double lost_seconds = 0;
  // The last write of a chunk or of the journal to the recording's store failed (a full disk);
  // cleared by the next write that succeeds.
  bool disk_write_failed = false;
  // Set while delivery waits on a cause the user should know of; cleared by a delivered chunk.
  std::optional<DeliveryStall> delivery_stall;
  // Bumped by start and by the clean-up; see the header comment.
  std::uint64_t generation = 0;
};

// Marks the recording paused or resumed at `now`, keeping the time its pauses took.
inline void set_paused(
    RecordingState& s, bool paused,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (paused && !s.paused_at) s.paused_at = now;
  if (!paused && s.paused_at) {
    s.paused_for += now - *s.paused_at;
    s.paused_at.reset();
  }
  s.is_paused = paused;
}

// How long the recording has recorded at `now`: the time since its start without its pauses;
// zero without a recording.
inline std::chrono::steady_clock::duration recorded_time(
    const RecordingState& s,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  if (!s.is_recording || !s.started_at) return {};
  const auto until = s.paused_at ? *s.paused_at : now;
  const auto recorded = until - *s.started_at - s.paused_for;
  return recorded > std::chrono::steady_clock::duration::zero()
             ? recorded
             : std::chrono::steady_clock::duration{};
}

// The recording exists for the user: it captures (or its pause holds it), its stop is under way,
// or its stop failed and it waits for another Finalize with its audio on this computer.
inline bool meeting_open(const RecordingState& s) {
  return s.is_recording || s.is_finalizing || s.finalization_failed;
}

struct AudioState {
  std::shared_ptr<AudioStreamHandle> mic_stream;
  std::shared_ptr<AudioStreamHandle> system_stream;
  // The pipeline running flag: created true by start, shared with both streams and the
  // pipeline; stop and the clean-up swap it to false.
  std::shared_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<const AudioDeviceSpec> pending_mic_device;
  std::shared_ptr<const AudioDeviceSpec> pending_system_device;
  std::optional<base::Receiver<ChunksDrained>> completion_rx;
};

}  // namespace app_lib
