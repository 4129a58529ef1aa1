// The failed-chunk files: one directory per transcription session below the application data
// directory, "failed_chunks/<transcription id>", holding one file "<chunk id>.bin" per chunk
// that could not be uploaded ("<chunk id>.bin.tmp" while it is written). A recording that has
// no session yet keeps the same files in a store of its own, "pending_chunks/<local id>", named
// by a random id of the recording; the meeting adopts it when its session opens.
//
// File format (little-endian, no header): retry_count u32, captured_at_unix_ms u64, sample
// count n u64, then n IEEE-754 floats: 20 + 4n bytes. A chunk written when it was cut also
// carries its sequence number in the recording after the samples: the four bytes "PSQ1" and a
// u64 (32 + 4n bytes). Readers that stop after the samples ignore what follows. Files of this
// writer end in a check: one zlib crc32 per block of kCheckBlockSamples samples (k of them),
// then "PCK1", k u32 and a crc32 over the header, the sequence trailer, the block checks, the
// tag and k. Files of earlier writers carry no check and are still read.
//
// A file that fails its check is never deleted: at start-up (salvage_chunk_files) what it
// really holds is kept (whole samples between its header and its trailer; a block that fails
// its own check, or a tail cut off, becomes silence, so the audio after it keeps its place;
// a header whose count is more than any chunk holds keeps only what is there), written back under
// the same name, and the original moves into "damaged/" beside the other files with one log
// line naming what was kept and what was not. A file larger than any chunk can be is not read
// at all: it moves into "damaged/" as it is.
//
// Every chunk of a meeting is written here when it is cut and removed once the back end has
// confirmed it; a chunk the back end refused for good moves into "rejected/" beside the others.
// The mark file "finalize-pending" says that the meeting still owes its finalize request.
//
// A file is published only by renaming a complete, flushed temporary file, so a reader sees
// either no file or a whole one, and a written chunk survives a crash of the program. Clearing
// a store removes only chunk files and then the directory if it is empty.
//
// Thread-safety: the functions are stateless and may run on any thread; ChunkStore is
// immutable and shared by reference counting. All of them block on the file system: run them
// where blocking is allowed (a task's own thread or the blocking pool).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/result.h"
#include "services/recording_service/audio_format.h"

namespace app_lib {

inline constexpr const char* kChunkPersistenceTarget =
    "app_lib::services::recording_service::chunk_persistence";
inline constexpr std::string_view kFailedChunksDir = "failed_chunks";
// The stores of recordings without a session yet (see adopt_pending_store).
inline constexpr std::string_view kPendingChunksDir = "pending_chunks";

using ChunkId = std::array<std::uint8_t, 16>;

// A new random (version 4) UUID.
ChunkId new_chunk_id();
// Its 36-character lower-case hyphenated text.
std::string chunk_id_text(const ChunkId& id);

struct PersistedChunk {
  std::uint32_t retry_count = 0;
  std::uint64_t captured_at_unix_ms = 0;
  std::vector<float> samples;
  // The chunk's number in its recording (0 for the first); absent in files of older writers.
  std::optional<std::uint64_t> sequence;
};

// A chunk file's fields without its samples.
struct ChunkFileInfo {
  std::filesystem::path path;
  std::uint32_t retry_count = 0;
  std::uint64_t captured_at_unix_ms = 0;
  std::uint64_t sample_count = 0;
  std::optional<std::uint64_t> sequence;
};

inline constexpr std::string_view kRejectedDir = "rejected";
// Files that failed their check (or could not be a chunk at all), kept as they were found.
inline constexpr std::string_view kDamagedDir = "damaged";
// The most samples a chunk holds (one chunk's length), and a check block's (1 s).
inline constexpr std::uint64_t kMaxChunkSamples = recording_service::CHUNK_SAMPLES;
inline constexpr std::uint64_t kCheckBlockSamples = recording_service::TARGET_SAMPLE_RATE;
// The largest chunk file and journal this program writes; larger files are not read.
std::uintmax_t max_chunk_file_bytes();
std::uintmax_t max_journal_bytes();
inline constexpr std::string_view kFinalizePendingMark = "finalize-pending";
// The streaming buffer's journal: the audio recorded since the last cut, appended every few
// seconds, so that a crash loses at most the last few seconds. Format (little-endian): "PJN2",
// captured_at_unix_ms u64, the sequence number the chunk will get u64, a crc32 of those two;
// then one record per write: a sample count u32, the samples, a crc32 of the count and the
// samples. A journal of an earlier writer ("PJN1", the two fields, then the bare samples) is
// still read.
inline constexpr std::string_view kJournalFile = "streaming.journal";

// A chunk's fields over borrowed samples, so that a chunk can be written without a copy.
struct PersistedChunkView {
  std::uint32_t retry_count = 0;
  std::uint64_t captured_at_unix_ms = 0;
  std::span<const float> samples;
  std::optional<std::uint64_t> sequence;
};
inline PersistedChunkView view_of(const PersistedChunk& chunk) {
  return {chunk.retry_count, chunk.captured_at_unix_ms, chunk.samples, chunk.sequence};
}

// Exactly 20 + 4n bytes, 32 + 4n with a sequence number.
std::string encode_persisted_chunk(const PersistedChunkView& chunk);
inline std::string encode_persisted_chunk(const PersistedChunk& chunk) {
  return encode_persisted_chunk(view_of(chunk));
}
// Fails on fewer bytes than the fields or the count need ("unexpected end of data ..."), and on
// a file whose check fails ("the check failed: ..."); in a file without a check, bytes after
// the last sample are ignored. Reserves at most 262,144 samples ahead of reading, whatever the
// count says.
base::Result<PersistedChunk, std::string> decode_persisted_chunk(std::string_view bytes);

// What a chunk file's bytes hold once checked.
struct ChunkInspection {
  PersistedChunk chunk;            // what can be delivered (silence where a block failed its check)
  bool damaged = false;            // the file failed its check or its layout does not hold together
  std::uint64_t kept_samples = 0;  // samples of `chunk` that are the file's own
  std::uint64_t lost_samples = 0;  // samples it should hold that are not kept (or silenced)
  std::string why;                 // what was wrong, for the log
};
ChunkInspection inspect_chunk_bytes(std::string_view bytes);

// The chunk store of one transcription session.
class ChunkStore {
 public:
  // Creates <data_dir>/failed_chunks/<transcription_id> with its parents. The id must be a
  // plain path component (meeting_id.h); any other is refused with invalid_argument and
  // nothing is created.
  static base::Result<std::shared_ptr<ChunkStore>, std::error_code> open(
      const std::filesystem::path& data_dir, std::string_view transcription_id);

  // Creates <data_dir>/pending_chunks/<new random id> for a recording without a session.
  static base::Result<std::shared_ptr<ChunkStore>, std::error_code> open_pending(
      const std::filesystem::path& data_dir);

  explicit ChunkStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  // A store of a recording without a session (below "pending_chunks"), not a meeting's.
  bool pending() const { return dir_.parent_path().filename() == kPendingChunksDir; }

 private:
  const std::filesystem::path dir_;
};

// The directory rule of ChunkStore::open, by its other name.
inline base::Result<std::shared_ptr<ChunkStore>, std::error_code> failed_chunks_dir(
    const std::filesystem::path& data_dir, std::string_view transcription_id) {
  return ChunkStore::open(data_dir, transcription_id);
}

// Writes "<id>.bin.tmp" (created 0600 or truncated), flushes it to stable storage and closes
// it. Returns its path. A failure removes the partial file.
base::Result<std::filesystem::path, std::error_code> write_chunk_tmp(
    const ChunkStore& store, const ChunkId& id, const PersistedChunkView& chunk);
// Renames a file made by write_chunk_tmp to its final "<id>.bin", replacing one of that name,
// and flushes the directory, so that the rename itself survives a crash.
base::Result<std::filesystem::path, std::error_code> publish_chunk_file(
    const std::filesystem::path& tmp_path);
// Both steps: the path of the written ".bin" file.
base::Result<std::filesystem::path, std::error_code> write_chunk_file(const ChunkStore& store,
                                                                      const ChunkId& id,
                                                                      const PersistedChunk& chunk);

// Every readable "*.bin" file of the store (exact, case-sensitive extension), in directory
// order; unreadable or damaged files are skipped with a warning and left in place; a missing
// directory gives nothing. Never fails.
std::vector<std::pair<std::filesystem::path, PersistedChunk>> load_persisted_chunks(
    const ChunkStore& store);

// The store's "*.bin" files with their header fields (the samples are not read), in directory
// order; a file shorter than its header or its count says is skipped with the "skipping
// unreadable" warning. Never fails.
std::vector<ChunkFileInfo> list_chunk_files(const ChunkStore& store);
// One chunk file, samples included. Fails on a file larger than max_chunk_file_bytes() (not
// read) and on a damaged one.
base::Result<PersistedChunk, std::string> read_chunk_file(const std::filesystem::path& path);

// Checks one chunk file; a damaged one is salvaged as the header comment says (what could be
// kept is written back under its name, the original moves into "damaged/"). With `found`, the
// inspection of the bytes read (what is delivered, what is lost) is given there, so that a
// caller need not read back a salvage that a failing disk may have dropped again.
enum class ChunkCheck {
  intact,         // the file is whole
  salvaged,       // what it held that could be kept is at its path now; the original aside
  set_aside,      // nothing could be kept: the file is in "damaged/"
  left_in_place,  // damaged, but it could not be moved (logged): it stays, undelivered
  missing,        // no such regular file
};
ChunkCheck salvage_chunk_file(const ChunkStore& store, const std::filesystem::path& path,
                              ChunkInspection* found = nullptr);
// A file the check leaves at its path to deliver.
inline bool deliverable(ChunkCheck check) {
  return check == ChunkCheck::intact || check == ChunkCheck::salvaged;
}
// Every chunk file of the store through salvage_chunk_file; returns how many were damaged.
std::size_t salvage_chunk_files(const ChunkStore& store);
// Moves a file into the store's "damaged/" folder (under a free name); its new path.
base::Result<std::filesystem::path, std::error_code> keep_damaged_file(
    const ChunkStore& store, const std::filesystem::path& path);

// Moves a chunk file the back end refused for good into the store's "rejected/" folder, where
// nothing delivers or clears it. Returns its new path.
base::Result<std::filesystem::path, std::error_code> keep_rejected_chunk(
    const ChunkStore& store, const std::filesystem::path& path);

// Starts the store's journal anew with `samples` (flushed, renamed into place, directory
// flushed), or appends `samples` to it (flushed). Errors are returned for the caller to log.
base::Status<std::error_code> restart_journal(const ChunkStore& store,
                                              std::uint64_t captured_at_unix_ms,
                                              std::uint64_t sequence,
                                              std::span<const float> samples);
base::Status<std::error_code> append_journal(const ChunkStore& store,
                                             std::span<const float> samples);
// At start-up: turns a journal left by a crashed run into the store's last chunk file (unless
// a chunk file of the same number exists, i.e. the chunk had been cut) and removes it; a
// journal that fails its check gives what its intact records hold and moves into "damaged/"
// (one log line). Returns the number of samples recovered.
std::uint64_t recover_journal(const ChunkStore& store);

// Hands a recording's pending store to the meeting `transcription_id`: the directory is renamed
// to <data_dir>/failed_chunks/<transcription_id> (both directories flushed). Where that cannot
// be done in one rename (the meeting's directory has files already), the chunk files move one
// by one in capture order, then the journal; what cannot be moved stays in the pending store
// (logged) for the next start. Returns the meeting's store; the pending one is gone or empty.
// An id that is not a plain path component is refused with invalid_argument, nothing moved.
base::Result<std::shared_ptr<ChunkStore>, std::error_code> adopt_pending_store(
    const ChunkStore& pending, const std::filesystem::path& data_dir,
    std::string_view transcription_id);

// The "finalize-pending" mark of a meeting (written flushed; removing a missing one is fine).
base::Status<std::error_code> write_finalize_mark(const ChunkStore& store);
bool has_finalize_mark(const ChunkStore& store);

// Removes one file; a missing file is not reported, another failure is logged.
void delete_chunk_file(const std::filesystem::path& path);

// Removes the store's chunk files (".bin", ".bin.tmp", regular files only) and its
// "finalize-pending" mark, and then the directory when nothing else (a "rejected/" folder) is
// left in it. Never removes anything else; failures are logged.
void clear_failed_chunks(const ChunkStore& store);

}  // namespace app_lib
