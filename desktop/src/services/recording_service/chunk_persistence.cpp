/*
 * Turns recorded chunks into files that survive a crash, and turns whatever a crash or damage left
 * back into chunks. A chunk is encoded with checks over its parts, flushed under a temporary name
 * and renamed into its store, so a listing of "*.bin" files meets finished files. Between cuts the
 * journal collects samples record by record, and recovery makes a chunk file of it unless a chunk
 * with its sequence exists already. Reading comes in two strengths: the strict decoder refuses
 * damage, while inspection keeps the samples that pass and puts silence where others were. Damaged
 * and refused files are moved to subfolders, and a pending store can later become a meeting's
 * store.
 */
#include "services/recording_service/chunk_persistence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/log.h"
#include "services/meeting_id.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
constexpr const char* kTarget = kChunkPersistenceTarget;
// Retry count (4 bytes), capture stamp (8) and sample count (8), so the count sits at offset 12
// and the samples begin at 20.
constexpr std::size_t kHeaderBytes = 20;
constexpr std::string_view kSequenceTag = "PSQ1";
// The 4-byte tag and the 8-byte sequence number. A chunk without a sequence has no trailer, so
// readers look for the tag before they take the number.
constexpr std::size_t kTrailerBytes = 12;
constexpr std::uint64_t kReserveCap = 262'144;  // samples reserved ahead of reading: 1 MiB
constexpr std::string_view kCheckTag = "PCK1";
constexpr std::size_t kFooterBytes = 12;  // "PCK1", the block count, the file's check
// Samples per second; used to word log texts, where 24,000 samples read as "1.50 s".
constexpr double kRate = 16000.0;

// `put`, `take` and `at` copy numbers in the machine's own byte order, and samples are copied as
// raw floats; on another byte order the same code would write files that these readers could not
// exchange.
static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

// The width written is that of T, so a caller casts first where the format wants 4 bytes and the
// value at hand is wider.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Moves the view past the value it read. When too few bytes are left, both the view and the value
// stay as they were.
template <class T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

// Reads errno, so it has to run straight after the failed call, before another system call can
// overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

bool ends_with(const std::string& name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Flushes a directory's entries (a rename, a removal) to stable storage; best effort.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A write may accept fewer bytes than offered, so the loop goes on from where the last one ended.
// With a size of 0 it succeeds without writing, which is how the empty finalize mark is made.
std::error_code write_all(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    // An interrupted write (EINTR) has written nothing and is simply tried again; any other error
    // ends the loop.
    if (n < 0 && errno != EINTR) return last_error();
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  return {};
}

enum class WriteMode {
  create,  // a new file (or one emptied) that is the user's alone: meeting audio is private
  append,  // added to the end of a file that exists
};
// Chunk files, salvages and the finalize mark are written with `all`; the journal, which is
// written far more often, with `data`.
enum class Flush {
  all,   // data and metadata (fsync)
  data,  // the data, and the metadata needed to read it back (fdatasync)
};

// Writes `bytes` to `path` and flushes them to stable storage before the file is closed: the
// first error of the open, the writes, the flush and the close.
std::error_code write_synced(const fs::path& path, std::string_view bytes, WriteMode mode,
                             Flush flush) {
  // Append mode has no O_CREAT, so appending to a file that does not exist fails instead of
  // starting one without a header. The 0600 passed below counts only when the file is created.
  const int flags = mode == WriteMode::create ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC
                                              : O_WRONLY | O_APPEND | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return last_error();
  std::error_code failure = write_all(fd, bytes.data(), bytes.size());
  // The flush is skipped once a write has failed, but the descriptor is closed in every case; a
  // later error never replaces the first.
  if (!failure && (flush == Flush::all ? ::fsync(fd) : ::fdatasync(fd)) != 0)
    failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  return failure;
}

// Reads at most `limit` bytes from the start. A shorter file is no error: the result is cut to
// what was read, so callers must check the size they got.
base::Result<std::string, std::string> read_bytes(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(std::make_error_code(std::errc::io_error).message());
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  // Reaching the end early sets the stream's eof and fail bits, which is expected here; the bad
  // bit alone means a real read error.
  if (in.bad()) return base::Err(std::make_error_code(std::errc::io_error).message());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Continues a running CRC-32: start with 0 and pass each result on, and the outcome equals the CRC
// of all the pieces joined. The file's check relies on this to leave out the samples in the
// middle.
std::uint32_t crc_of(std::uint32_t crc, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// Copies the value out because an offset in a file need not be aligned for T. It does not check
// bounds: the caller must know that `offset + sizeof(T)` lies within the bytes.
template <class T>
T at(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Rounds up, so a last partial block gets a check of its own: no samples need 0 blocks, exactly
// kCheckBlockSamples need 1, and one sample more needs 2.
std::uint64_t blocks_of(std::uint64_t samples) {
  return (samples + kCheckBlockSamples - 1) / kCheckBlockSamples;
}

std::string seconds_text(std::uint64_t samples) {
  return fmt::format("{:.2f} s", static_cast<double>(samples) / kRate);
}

}  // namespace

std::uintmax_t max_chunk_file_bytes() {
  // The size of the largest chunk with a sequence trailer. Listing and reading use it as a
  // ceiling, so any new field in the format must be added here too, or full-length chunks would be
  // turned away as too large.
  return kHeaderBytes + 4 * kMaxChunkSamples + kTrailerBytes + 4 * blocks_of(kMaxChunkSamples) +
         kFooterBytes;
}

std::uintmax_t max_journal_bytes() {
  // Twice a chunk's samples with a record's overhead for every write: more than a journal
  // between two cuts ever holds.
  return 24 + 2 * (4 * kMaxChunkSamples) + 8 * 1024;
}

// Identifiers are random, so a file can be named without looking at what the store already holds.
ChunkId new_chunk_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  ChunkId id;
  std::copy(std::begin(raw), std::end(raw), id.begin());
  return id;
}

std::string chunk_id_text(const ChunkId& id) {
  uuid_t raw;
  std::copy(id.begin(), id.end(), std::begin(raw));
  // 36 characters of text and the terminating zero.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

// Lays out header, samples, optional sequence trailer, one CRC per block, then the footer. Ten
// samples with a sequence, fitting in one block, take 20 + 40 + 12 + 4 + 12 = 88 bytes; without
// the sequence 76. inspect_checked finds its way from the end of the file, so the order and the
// sizes must match there.
std::string encode_persisted_chunk(const PersistedChunkView& chunk) {
  const std::uint64_t n = chunk.samples.size();
  const std::uint64_t blocks = blocks_of(n);
  std::string out;
  out.reserve(kHeaderBytes + 4 * n + (chunk.sequence ? kTrailerBytes : 0) + 4 * blocks +
              kFooterBytes);
  put(out, chunk.retry_count);
  put(out, chunk.captured_at_unix_ms);
  put(out, n);
  const std::string_view samples(reinterpret_cast<const char*>(chunk.samples.data()), 4 * n);
  out.append(samples);
  if (chunk.sequence) {
    out.append(kSequenceTag);
    put(out, *chunk.sequence);
  }
  // Each block has its own CRC, so damage to the samples costs the blocks it touches and not the
  // whole chunk. The last block may be shorter.
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t from = b * kCheckBlockSamples;
    const std::uint64_t to = std::min(n, from + kCheckBlockSamples);
    put(out, crc_of(0, samples.substr(4 * from, 4 * (to - from))));
  }
  out.append(kCheckTag);
  put(out, static_cast<std::uint32_t>(blocks));
  const std::string_view written(out);
  // This check covers the header and all that follows the samples: trailer, block checks, tag and
  // block count. The samples are left out because their blocks cover them; damage there then does
  // not cast doubt on the header. It is computed before it is appended and so does not cover
  // itself.
  std::uint32_t check = crc_of(0, written.substr(0, kHeaderBytes));
  check = crc_of(check, written.substr(kHeaderBytes + 4 * n));
  put(out, check);
  return out;
}

namespace {

// A file that ends in a check (this writer's): the inspection, or none when its footer cannot
// be read (then it is judged as a file without a check).
std::optional<ChunkInspection> inspect_checked(std::string_view bytes) {
  const std::size_t size = bytes.size();
  // The footer is found from the end of the file, since the sample count in the header may itself
  // be damaged.
  if (size < kHeaderBytes + kFooterBytes ||
      bytes.substr(size - kFooterBytes, kCheckTag.size()) != kCheckTag) {
    return std::nullopt;
  }
  // The footer's last 8 bytes are the block count and the file's check. The count is widened to 64
  // bits so that the multiplication by 4 below cannot wrap.
  const std::uint64_t blocks = at<std::uint32_t>(bytes, size - 8);
  const std::uint32_t stored = at<std::uint32_t>(bytes, size - 4);
  // A block count too large for the file would make `checks_at` wrap below zero.
  if (kHeaderBytes + 4 * blocks + kFooterBytes > size) return std::nullopt;
  const std::size_t checks_at = size - kFooterBytes - 4 * blocks;
  const std::uint64_t header_count = at<std::uint64_t>(bytes, 12);
  // The file's check over its header (with `count` in it) and everything after the samples.
  auto check_with = [&](std::uint64_t count, std::size_t samples_end) {
    // Puts a candidate count into a copy of the header before checking it. If the check then
    // passes, the stored count was the damaged part and the candidate is the true one.
    std::string header(bytes.substr(0, kHeaderBytes));
    std::memcpy(header.data() + 12, &count, sizeof count);
    return crc_of(crc_of(0, header), bytes.substr(samples_end, size - 4 - samples_end)) == stored;
  };
  // The layouts the file can have: the samples end where the checks begin, or 12 bytes
  // earlier where a sequence trailer sits. The header's count names one when it is whole.
  struct Layout {
    std::uint64_t count;
    bool sequence;
  };
  std::vector<Layout> layouts;
  // Both layouts can fit at once. In the 88-byte file of ten samples the checks begin at 72: with
  // a trailer the samples end at 60, giving 10; without one they would end at 72, giving 13, and
  // both need one block if a block holds that many. The header's count, or failing that the file's
  // check, decides.
  for (const bool sequence : {true, false}) {
    if (checks_at < kHeaderBytes + (sequence ? kTrailerBytes : 0)) continue;
    const std::size_t end = checks_at - (sequence ? kTrailerBytes : 0);
    if ((end - kHeaderBytes) % 4 != 0) continue;
    if (sequence && bytes.substr(end, kSequenceTag.size()) != kSequenceTag) continue;
    const std::uint64_t count = (end - kHeaderBytes) / 4;
    // A layout counts only if its samples need exactly as many blocks as the footer names;
    // otherwise block checks and samples would not line up.
    if (blocks_of(count) == blocks) layouts.push_back({count, sequence});
  }
  if (layouts.empty()) return std::nullopt;
  ChunkInspection out;
  const Layout* chosen = nullptr;
  for (const auto& layout : layouts) {
    const std::size_t end = kHeaderBytes + 4 * layout.count;
    // The usual case: the count matches the layout and the check passes with the header as it
    // stands.
    if (layout.count == header_count && check_with(header_count, end)) {
      chosen = &layout;
      break;
    }
  }
  if (!chosen) {
    out.damaged = true;
    for (const auto& layout : layouts) {
      // The header as stored did not pass, so each layout's own count is tried in its place.
      if (check_with(layout.count, kHeaderBytes + 4 * layout.count)) {
        chosen = &layout;
        out.why = fmt::format("its sample count was damaged ({} in place of {})", header_count,
                              layout.count);
        break;
      }
    }
  }
  if (!chosen) {
    // No count makes the check pass, so the damage lies elsewhere in the checked bytes. The first
    // layout is used, the one with a sequence if its tag was found, and the samples are still
    // judged block by block.
    chosen = &layouts.front();
    out.why = "its header failed its check";
  }
  const std::uint64_t n = chosen->count;
  const std::size_t end = kHeaderBytes + 4 * n;
  out.chunk.retry_count = at<std::uint32_t>(bytes, 0);
  out.chunk.captured_at_unix_ms = at<std::uint64_t>(bytes, 4);
  // The number follows the 4-byte tag that ends the layout's samples.
  if (chosen->sequence) out.chunk.sequence = at<std::uint64_t>(bytes, end + 4);
  out.chunk.samples.resize(n);
  std::memcpy(out.chunk.samples.data(), bytes.data() + kHeaderBytes, 4 * n);
  std::uint64_t silenced = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t from = b * kCheckBlockSamples;
    const std::uint64_t to = std::min(n, from + kCheckBlockSamples);
    const std::string_view block = bytes.substr(kHeaderBytes + 4 * from, 4 * (to - from));
    // A failed block is overwritten with zeros rather than removed, so the chunk keeps its length
    // and the blocks after it keep their place in time.
    if (crc_of(0, block) == at<std::uint32_t>(bytes, checks_at + 4 * b)) continue;
    std::fill(out.chunk.samples.begin() + static_cast<std::ptrdiff_t>(from),
              out.chunk.samples.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
    silenced += to - from;
  }
  if (silenced > 0) {
    out.damaged = true;
    const std::string blocks_text = fmt::format(
        "{} of its samples failed their check (silence in their place)", seconds_text(silenced));
    out.why = out.why.empty() ? blocks_text : out.why + "; " + blocks_text;
  }
  // Kept and lost samples add up to the chunk's length here, because silence stands in for each
  // lost one.
  out.kept_samples = n - silenced;
  out.lost_samples = silenced;
  return out;
}

}  // namespace

// The lenient reader: it returns an inspection for any bytes, even none. Too short for a header
// means damaged with no samples; a readable footer leads to the block checks; the rest is judged
// by its sample count alone.
ChunkInspection inspect_chunk_bytes(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) {
    ChunkInspection out;
    out.damaged = true;
    out.why = bytes.empty() ? "the file is empty"
                            : fmt::format("the file ends inside its header ({} of {} bytes)",
                                          bytes.size(), kHeaderBytes);
    return out;
  }
  if (auto checked = inspect_checked(bytes)) return std::move(*checked);
  // A file without a check: an earlier writer's, or one cut short before its check.
  ChunkInspection out;
  out.chunk.retry_count = at<std::uint32_t>(bytes, 0);
  out.chunk.captured_at_unix_ms = at<std::uint64_t>(bytes, 4);
  const std::uint64_t count = at<std::uint64_t>(bytes, 12);
  const std::size_t size = bytes.size();
  const std::uint64_t available = (size - kHeaderBytes) / 4;
  std::uint64_t n = count;
  // Meaningful only while `count` fits the file; a larger count, for which this product could even
  // wrap, has it replaced in the branch below before it is used.
  std::size_t trailer_at = kHeaderBytes + 4 * count;
  if (count > available) {
    // Cut short, or its count is damaged: the whole samples the file really holds (before a
    // sequence trailer at its end, if it has one).
    out.damaged = true;
    trailer_at = size >= kHeaderBytes + kTrailerBytes &&
                         bytes.substr(size - kTrailerBytes, kSequenceTag.size()) == kSequenceTag
                     ? size - kTrailerBytes
                     : size;
    n = (trailer_at - kHeaderBytes) / 4;
    // A count within the limit is believed and the shortfall is lost. A header naming 100 samples
    // in a file of 260 bytes leaves (260 - 20) / 4 = 60 kept and 40 lost. A count above the limit
    // cannot be true, so no loss is derived from it and no silence is added.
    if (count <= kMaxChunkSamples) {
      out.lost_samples = count - n;
      out.why = fmt::format("the file holds {} of the {} samples its header names", n, count);
    } else {
      out.why = fmt::format("its sample count ({}) is more than the file holds ({})", count, n);
    }
  }
  // Without the tag the sequence stays unset; the bytes at this place may be block checks or a
  // footer.
  if (size >= trailer_at + kTrailerBytes &&
      bytes.substr(trailer_at, kSequenceTag.size()) == kSequenceTag) {
    out.chunk.sequence = at<std::uint64_t>(bytes, trailer_at + 4);
  }
  out.chunk.samples.resize(n);
  std::memcpy(out.chunk.samples.data(), bytes.data() + kHeaderBytes, 4 * n);
  // A tail cut off becomes silence: the audio after the chunk keeps its time.
  if (out.lost_samples > 0) out.chunk.samples.resize(count, 0.0f);
  // Counts what was really read, not the silence added to fill up a cut tail.
  out.kept_samples = n;
  return out;
}

// The strict reader: a chunk with any damage is an error and never comes back altered. Callers who
// want what is left of a damaged file use salvage_chunk_file first.
base::Result<PersistedChunk, std::string> decode_persisted_chunk(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) {
    return base::Err(std::string("unexpected end of data in the chunk header"));
  }
  // A readable footer means the file can be held to its checks. Without one, the code below can
  // test only that the samples are all there.
  if (inspect_checked(bytes).has_value()) {
    ChunkInspection checked = inspect_chunk_bytes(bytes);
    if (checked.damaged) return base::Err("the check failed: " + checked.why);
    return std::move(checked.chunk);
  }
  PersistedChunk chunk;
  std::uint64_t count = 0;
  take(bytes, chunk.retry_count);
  take(bytes, chunk.captured_at_unix_ms);
  take(bytes, count);
  // Dividing the size instead of multiplying the count keeps a huge damaged count from wrapping
  // and passing the test.
  if (count > bytes.size() / 4) {
    return base::Err(
        fmt::format("unexpected end of data: {} of {} samples present", bytes.size() / 4, count));
  }
  chunk.samples.reserve(static_cast<std::size_t>(std::min(count, kReserveCap)));
  for (std::uint64_t i = 0; i < count; ++i) {
    float sample;
    take(bytes, sample);
    chunk.samples.push_back(sample);
  }
  // The view now starts just after the samples, where a trailer would be. Other bytes there are
  // ignored.
  if (bytes.size() >= kTrailerBytes && bytes.substr(0, kSequenceTag.size()) == kSequenceTag) {
    bytes.remove_prefix(kSequenceTag.size());
    std::uint64_t sequence = 0;
    take(bytes, sequence);
    chunk.sequence = sequence;
  }
  return chunk;
}

base::Result<std::shared_ptr<ChunkStore>, std::error_code> ChunkStore::open(
    const fs::path& data_dir, std::string_view transcription_id) {
  // The id becomes a directory name, so anything that is not one plain path component is refused
  // before the disk is touched.
  if (!is_plain_path_component(transcription_id)) {
    return base::Err(std::make_error_code(std::errc::invalid_argument));
  }
  fs::path dir = data_dir / kFailedChunksDir / fs::path(std::string(transcription_id));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(ec);
  if (!fs::is_directory(dir, ec))
    return base::Err(std::make_error_code(std::errc::not_a_directory));
  return std::make_shared<ChunkStore>(std::move(dir));
}

base::Result<std::shared_ptr<ChunkStore>, std::error_code> ChunkStore::open_pending(
    const fs::path& data_dir) {
  // A random name gives each recording without a session a directory of its own.
  fs::path dir = data_dir / kPendingChunksDir / chunk_id_text(new_chunk_id());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(ec);
  // The new directory's entry survives a crash before its first chunk is published.
  sync_directory(dir.parent_path());
  return std::make_shared<ChunkStore>(std::move(dir));
}

// Leaves a flushed "<id>.bin.tmp", which chunk_paths does not list since its extension is ".tmp".
// The chunk counts as stored only after publish_chunk_file.
base::Result<fs::path, std::error_code> write_chunk_tmp(const ChunkStore& store, const ChunkId& id,
                                                        const PersistedChunkView& chunk) {
  const fs::path tmp = store.dir() / fmt::format("{}.bin.tmp", chunk_id_text(id));
  // Flushed before it is published: a renamed file never turns out empty after a crash.
  if (const auto failure =
          write_synced(tmp, encode_persisted_chunk(chunk), WriteMode::create, Flush::all)) {
    // The removal gets an error code of its own, so the caller still receives the reason the write
    // failed.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Err(failure);
  }
  return tmp;
}

// Expects the path from write_chunk_tmp. The rename swaps the name in one step within the same
// directory, so a reader sees either no chunk file or a complete one; the directory flush then
// makes the new name last.
base::Result<fs::path, std::error_code> publish_chunk_file(const fs::path& tmp_path) {
  fs::path final_path = tmp_path;
  final_path.replace_extension();  // "<id>.bin.tmp" -> "<id>.bin"
  std::error_code ec;
  fs::rename(tmp_path, final_path, ec);
  if (ec) return base::Err(ec);
  sync_directory(final_path.parent_path());
  return final_path;
}

base::Result<fs::path, std::error_code> write_chunk_file(const ChunkStore& store, const ChunkId& id,
                                                         const PersistedChunk& chunk) {
  auto tmp = write_chunk_tmp(store, id, view_of(chunk));
  if (!tmp.ok()) return base::Err(tmp.error());
  return publish_chunk_file(*tmp);
}

namespace {
// The store's chunk files ("*.bin"), in directory order; none when it cannot be read.
std::vector<fs::path> chunk_paths(const ChunkStore& store) {
  // Does not descend into subfolders, so files in "damaged/" and "rejected/" are not listed. An
  // error on the way ends the walk with the paths found so far. Collecting first lets callers
  // rename and delete files without disturbing the walk.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(store.dir(), ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".bin") out.push_back(it->path());
  }
  return out;
}
}  // namespace

// Holds the samples of all readable chunks in memory at once; list_chunk_files gives the same
// files' details without their samples.
std::vector<std::pair<fs::path, PersistedChunk>> load_persisted_chunks(const ChunkStore& store) {
  std::vector<std::pair<fs::path, PersistedChunk>> out;
  for (const fs::path& path : chunk_paths(store)) {
    auto chunk = read_chunk_file(path);
    if (!chunk.ok()) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      chunk.error());
      continue;
    }
    out.emplace_back(path, std::move(chunk).value());
  }
  return out;
}

// Reads just the header and a possible trailer of each file, so the cost does not grow with the
// audio. No check is computed: a listed file can still turn out damaged when it is read.
std::vector<ChunkFileInfo> list_chunk_files(const ChunkStore& store) {
  std::vector<ChunkFileInfo> out;
  for (const fs::path& path : chunk_paths(store)) {
    std::error_code size_ec;
    const std::uintmax_t size = fs::file_size(path, size_ec);
    auto header = read_bytes(path, kHeaderBytes);
    if (size_ec || !header.ok()) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      size_ec ? size_ec.message() : header.error());
      continue;
    }
    if (size > max_chunk_file_bytes()) {
      base::log::warn(kTarget,
                      "chunk_persistence: skipping unreadable {}: {} bytes, more than a "
                      "chunk file holds",
                      path.string(), size);
      continue;
    }
    std::string_view in = *header;
    ChunkFileInfo info;
    info.path = path;
    if (!take(in, info.retry_count) || !take(in, info.captured_at_unix_ms) ||
        !take(in, info.sample_count)) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      "unexpected end of data in the chunk header");
      continue;
    }
    // A damaged count could make this sum wrap, which is why the next test compares the count with
    // its limit before it looks at `needed`.
    const std::uintmax_t needed = kHeaderBytes + 4 * static_cast<std::uintmax_t>(info.sample_count);
    if (info.sample_count > kMaxChunkSamples || size < needed) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      fmt::format("unexpected end of data: the file holds fewer than {} samples",
                                  info.sample_count));
      continue;
    }
    // Ten samples need 60 bytes, so a trailer would take bytes 60 to 71. A file without a sequence
    // may have block checks and a footer there, hence the look at the tag.
    if (size >= needed + kTrailerBytes) {
      std::ifstream file(path, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(needed));
      char trailer[kTrailerBytes];
      if (file.read(trailer, kTrailerBytes) && std::string_view(trailer, 4) == kSequenceTag) {
        std::uint64_t sequence = 0;
        std::memcpy(&sequence, trailer + 4, sizeof sequence);
        info.sequence = sequence;
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

namespace {
// The bytes of a file of at most `cap` bytes; a larger one is not read.
base::Result<std::string, std::string> read_bounded(const fs::path& path, std::uintmax_t cap) {
  std::error_code ec;
  // The size is tested before memory is set aside, so a file far too large costs nothing but this
  // call.
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return base::Err(ec.message());
  if (size > cap) {
    return base::Err(fmt::format("{} bytes, more than such a file holds ({})", size, cap));
  }
  // One more byte than it should hold: a file that grew meanwhile is noticed, not read on.
  auto bytes = read_bytes(path, static_cast<std::size_t>(size) + 1);
  if (!bytes.ok()) return bytes;
  if (bytes->size() > cap) return base::Err(std::string("the file grew while it was read"));
  return bytes;
}
}  // namespace

base::Result<PersistedChunk, std::string> read_chunk_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec))
    return base::Err(std::make_error_code(std::errc::no_such_file_or_directory).message());
  auto bytes = read_bounded(path, max_chunk_file_bytes());
  if (!bytes.ok()) return base::Err(bytes.error());
  return decode_persisted_chunk(*bytes);
}

// Moves a file out of the listing without losing it. Earlier files are never replaced: a second
// "a.bin" becomes "a.bin.1", the next "a.bin.2".
base::Result<fs::path, std::error_code> keep_damaged_file(const ChunkStore& store,
                                                          const fs::path& path) {
  const fs::path dir = store.dir() / kDamagedDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(ec);
  fs::path target = dir / path.filename();
  // `exists` follows links and reports a dangling one as absent; the second test keeps such a name
  // from being taken as free.
  for (int n = 1; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n) {
    target = dir / fmt::format("{}.{}", path.filename().string(), n);
  }
  fs::rename(path, target, ec);
  if (ec) return base::Err(ec);
  // The rename changes two directories, so both are flushed.
  sync_directory(dir);
  sync_directory(store.dir());
  return target;
}

// Leaves an intact file alone. A damaged one goes to the damaged folder, and what could be kept of
// it takes over its name, so paths held elsewhere remain valid. `inspected`, when given, is filled
// once the file has been read and inspected; for a missing or unread file it stays untouched.
ChunkCheck salvage_chunk_file(const ChunkStore& store, const fs::path& path,
                              ChunkInspection* inspected) {
  auto moved_aside = [&](const std::string& kept_text, const std::string& why) {
    auto moved = keep_damaged_file(store, path);
    base::log::warn(kTarget, "chunk_persistence: {} failed its check ({}); kept {}; the file is {}",
                    path.string(), why, kept_text,
                    moved.ok() ? "now " + moved->string()
                               : fmt::format("left in place ({})", moved.error().message()));
    return moved.ok() ? ChunkCheck::set_aside : ChunkCheck::left_in_place;
  };
  std::error_code ec;
  // Only a regular file is handled; a link is reported as missing rather than followed.
  if (!fs::is_regular_file(path, ec) || fs::is_symlink(path, ec)) return ChunkCheck::missing;
  auto bytes = read_bounded(path, max_chunk_file_bytes());
  if (!bytes.ok()) return moved_aside("nothing", bytes.error());  // too large: moved unread
  ChunkInspection found = inspect_chunk_bytes(*bytes);
  // Frees the raw bytes before the salvage is encoded, so the file's image and its replacement are
  // not in memory together.
  bytes = std::string();
  // Hands the inspection over on every return from here on. It does so in its destructor because
  // `found` is still needed for the log lines; being declared after `found`, it is destroyed
  // before it.
  struct Give {
    ChunkInspection& found;
    ChunkInspection* to;
    ~Give() {
      if (to) *to = std::move(found);
    }
  } give{found, inspected};
  if (!found.damaged) return ChunkCheck::intact;
  const std::string lost =
      found.lost_samples > 0 ? fmt::format(", not kept {}", seconds_text(found.lost_samples)) : "";
  // With no sample kept, a replacement would be pure silence, so the file is moved and none is
  // written.
  if (found.kept_samples == 0) return moved_aside("nothing" + lost, found.why);
  // The salvage is written first and published under the file's name only once the original
  // is aside: a crash in between leaves the original in "damaged/", never two copies.
  fs::path tmp = path;
  // "<id>.bin.tmp", the same form of name write_chunk_tmp uses: not listed as a chunk, and removed
  // by clear_failed_chunks.
  tmp += ".tmp";
  if (auto failure =
          write_synced(tmp, encode_persisted_chunk(found.chunk), WriteMode::create, Flush::all)) {
    fs::remove(tmp, ec);
    base::log::warn(kTarget,
                    "chunk_persistence: {} failed its check ({}); its salvage could not be "
                    "written ({}); the file stays in place",
                    path.string(), found.why, failure.message());
    return ChunkCheck::left_in_place;
  }
  auto moved = keep_damaged_file(store, path);
  if (!moved.ok()) {
    fs::remove(tmp, ec);
    base::log::warn(kTarget,
                    "chunk_persistence: {} failed its check ({}); it could not be moved aside "
                    "({}); the file stays in place",
                    path.string(), found.why, moved.error().message());
    return ChunkCheck::left_in_place;
  }
  fs::rename(tmp, path, ec);
  sync_directory(store.dir());
  base::log::warn(
      kTarget, "chunk_persistence: {} failed its check ({}); kept {}{}; the file is now {}",
      path.string(), found.why, seconds_text(found.kept_samples), lost, moved->string());
  // If the last rename failed, no file bears the chunk's name any more, which is what `set_aside`
  // tells the caller.
  return ec ? ChunkCheck::set_aside : ChunkCheck::salvaged;
}

std::size_t salvage_chunk_files(const ChunkStore& store) {
  std::size_t damaged = 0;
  for (const fs::path& path : chunk_paths(store)) {
    const ChunkCheck check = salvage_chunk_file(store, path);
    // Counts each file found damaged, whether it was salvaged, moved aside or had to stay.
    if (check != ChunkCheck::intact && check != ChunkCheck::missing) ++damaged;
  }
  return damaged;
}

// Takes a refused chunk out of the listing so that no later pass finds it, yet keeps its audio.
// Unlike keep_damaged_file it does not look for a free name: a file of the same name in the folder
// is replaced.
base::Result<fs::path, std::error_code> keep_rejected_chunk(const ChunkStore& store,
                                                            const fs::path& path) {
  const fs::path dir = store.dir() / kRejectedDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(ec);
  fs::path target = dir / path.filename();
  fs::rename(path, target, ec);
  if (ec) return base::Err(ec);
  sync_directory(dir);
  sync_directory(store.dir());
  return target;
}

// Tries to rename the whole directory, which moves everything in one step. If that fails, for
// example because the meeting's store already holds files, the files are moved one by one. File
// names stay the same either way, so a held path needs only its directory exchanged.
base::Result<std::shared_ptr<ChunkStore>, std::error_code> adopt_pending_store(
    const ChunkStore& pending, const fs::path& data_dir, std::string_view transcription_id) {
  if (!is_plain_path_component(transcription_id)) {
    return base::Err(std::make_error_code(std::errc::invalid_argument));
  }
  const fs::path root = data_dir / kFailedChunksDir;
  const fs::path target = root / fs::path(std::string(transcription_id));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Err(ec);
  fs::rename(pending.dir(), target, ec);  // replaces an empty directory of that name
  if (!ec) {
    sync_directory(root);
    sync_directory(pending.dir().parent_path());
    return std::make_shared<ChunkStore>(target);
  }
  // An error here returns before any file has moved, so the pending store is still whole.
  auto opened = ChunkStore::open(data_dir, transcription_id);
  if (!opened.ok()) return opened;
  const std::shared_ptr<ChunkStore> store = std::move(opened).value();
  auto files = list_chunk_files(pending);
  // Directory order says nothing about time. Sorted by stamp, the oldest chunks move first, and
  // those with equal stamps keep their order.
  std::stable_sort(files.begin(), files.end(), [](const ChunkFileInfo& a, const ChunkFileInfo& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
  std::vector<fs::path> moving;
  for (const auto& file : files) moving.push_back(file.path);
  // The journal goes last, behind the chunks that were cut before it.
  if (fs::is_regular_file(pending.dir() / kJournalFile, ec))
    moving.push_back(pending.dir() / kJournalFile);
  for (const auto& from : moving) {
    fs::rename(from, store->dir() / from.filename(), ec);
    // A file that cannot be moved stays in the pending directory and the rest still go; the caller
    // gets the meeting's store all the same.
    if (ec) {
      base::log::warn(kTarget, "chunk_persistence: failed to move {} to {}: {}", from.string(),
                      store->dir().string(), ec.message());
    }
  }
  sync_directory(store->dir());
  fs::remove(pending.dir(), ec);  // only succeeds when everything moved
  sync_directory(pending.dir().parent_path());
  return store;
}

// The mark is an empty file: its presence is the whole message, and has_finalize_mark looks for
// nothing else. The directory flush makes that presence last.
base::Status<std::error_code> write_finalize_mark(const ChunkStore& store) {
  const fs::path mark = store.dir() / kFinalizePendingMark;
  if (const auto failure = write_synced(mark, {}, WriteMode::create, Flush::all))
    return base::Err(failure);
  sync_directory(store.dir());
  return base::ok();
}

bool has_finalize_mark(const ChunkStore& store) {
  std::error_code ec;
  return fs::is_regular_file(store.dir() / kFinalizePendingMark, ec);
}

namespace {
constexpr std::string_view kJournalTag = "PJN2";
constexpr std::string_view kOldJournalTag = "PJN1";
constexpr std::size_t kOldJournalHeaderBytes = 20;
// Tag (4), stamp (8), sequence (8) and a CRC of the last two (4). The older header lacks that CRC,
// hence its 20 bytes.
constexpr std::size_t kJournalHeaderBytes = 24;

// One record of the journal: the count, the samples, their check.
void put_record(std::string& out, std::span<const float> samples) {
  // Remembers where the record starts, so its check covers the count and the samples but nothing
  // before them. Three samples give 4 + 12 + 4 = 20 bytes.
  const std::size_t from = out.size();
  put(out, static_cast<std::uint32_t>(samples.size()));
  out.append(reinterpret_cast<const char*>(samples.data()), 4 * samples.size());
  put(out, crc_of(0, std::string_view(out).substr(from)));
}

// What a journal's bytes hold: the chunk to be, and what did not pass its check.
struct JournalInspection {
  PersistedChunk chunk;
  bool damaged = false;
  std::uint64_t lost_samples = 0;
  std::string why;
};

// Marks the journal damaged and collects reasons, as a journal can have a damaged tag and several
// bad records at once.
void add_why(JournalInspection& out, const std::string& why) {
  out.damaged = true;
  out.why = out.why.empty() ? why : out.why + "; " + why;
}

JournalInspection inspect_journal(std::string_view bytes) {
  JournalInspection out;
  // The check covers bytes 4 to 19 and leaves the tag out. A journal whose tag alone is damaged is
  // thus still recognised by its header and read record by record.
  const bool whole_header = bytes.size() >= kJournalHeaderBytes &&
                            crc_of(0, bytes.substr(4, 16)) == at<std::uint32_t>(bytes, 20);
  const std::string_view tag = bytes.substr(0, std::min<std::size_t>(4, bytes.size()));
  if (bytes.size() < kOldJournalHeaderBytes) {
    add_why(out, bytes.empty() ? "the file is empty" : "the file ends inside its header");
    return out;
  }
  // Taken even if the header failed its check, which is then noted below as damage.
  out.chunk.captured_at_unix_ms = at<std::uint64_t>(bytes, 4);
  out.chunk.sequence = at<std::uint64_t>(bytes, 12);
  // Neither the tag nor the check speaks for the record format, so the bytes after the header are
  // read as bare samples, without any check.
  if (tag != kJournalTag && !whole_header) {
    // An earlier writer's journal (bare samples), or one whose tag was damaged: the whole
    // samples after its header.
    if (tag != kOldJournalTag) add_why(out, "its tag was damaged");
    const std::size_t count = (bytes.size() - kOldJournalHeaderBytes) / 4;
    out.chunk.samples.resize(count);
    std::memcpy(out.chunk.samples.data(), bytes.data() + kOldJournalHeaderBytes, 4 * count);
    return out;
  }
  if (tag != kJournalTag) add_why(out, "its tag was damaged");
  if (!whole_header) add_why(out, "its header failed its check");
  // A file of 20 to 23 bytes with the current tag ends inside the header's check; the minimum then
  // leaves no records instead of starting past the end.
  std::string_view in = bytes.substr(std::min(bytes.size(), kJournalHeaderBytes));
  while (!in.empty()) {
    const std::uint64_t count = in.size() >= 4 ? at<std::uint32_t>(in, 0) : 0;
    // A record has 8 bytes besides its samples. With 208 bytes left at most 50 samples fit, so a
    // count of 100 stops the reading. The remainder is counted in whole 4-byte units, here 52,
    // since the true split is unknown.
    if (in.size() < 8 || count > (in.size() - 8) / 4) {
      // A count that is damaged, or a record cut short: nothing after it can be placed.
      const std::uint64_t rest = in.size() / 4;
      out.lost_samples += rest;
      add_why(out, fmt::format("its last {} bytes are no whole record", in.size()));
      break;
    }
    const std::string_view record = in.substr(0, 4 + 4 * count);
    const std::size_t at_samples = out.chunk.samples.size();
    // The new samples start as zeros, so a record that fails its check needs nothing more to
    // become silence.
    out.chunk.samples.resize(at_samples + count);
    if (crc_of(0, record) == at<std::uint32_t>(in, 4 + 4 * count)) {
      std::memcpy(out.chunk.samples.data() + at_samples, record.data() + 4, 4 * count);
    } else {
      // Silence in its place: what follows keeps its time.
      out.lost_samples += count;
      add_why(out, fmt::format("a record of {} failed its check", seconds_text(count)));
    }
    in.remove_prefix(record.size() + 4);
  }
  return out;
}
}  // namespace

// Begins a journal with the stamp and sequence its chunk is to have, followed by the remainder of
// the last cut, if any. It is written beside the old journal and renamed over it, so a crash
// leaves one or the other, not a mixture.
base::Status<std::error_code> restart_journal(const ChunkStore& store,
                                              std::uint64_t captured_at_unix_ms,
                                              std::uint64_t sequence,
                                              std::span<const float> samples) {
  const fs::path path = store.dir() / kJournalFile;
  const fs::path tmp = store.dir() / (std::string(kJournalFile) + ".tmp");
  std::string bytes(kJournalTag);
  put(bytes, captured_at_unix_ms);
  put(bytes, sequence);
  // Skips the 4-byte tag, leaving the 16 bytes of stamp and sequence that inspect_journal checks.
  put(bytes, crc_of(0, std::string_view(bytes).substr(4)));
  // An empty remainder writes no record; the header alone is a valid journal.
  if (!samples.empty()) put_record(bytes, samples);
  const std::error_code failure = write_synced(tmp, bytes, WriteMode::create, Flush::data);
  std::error_code ec;
  if (!failure) fs::rename(tmp, path, ec);
  if (failure || ec) {
    fs::remove(tmp, ec);
    return base::Err(failure ? failure : ec);
  }
  sync_directory(store.dir());
  return base::ok();
}

// Adds one record with its own check. If a crash cuts the append short, inspect_journal stops at
// the broken record and still has those before it. The journal must exist: restart_journal comes
// first.
base::Status<std::error_code> append_journal(const ChunkStore& store,
                                             std::span<const float> samples) {
  if (samples.empty()) return base::ok();
  const fs::path path = store.dir() / kJournalFile;
  std::string bytes;
  bytes.reserve(8 + 4 * samples.size());
  put_record(bytes, samples);
  if (const auto failure = write_synced(path, bytes, WriteMode::append, Flush::data))
    return base::Err(failure);
  return base::ok();
}

// Turns a leftover journal into a chunk file under the sequence it carried, then removes it.
// Returns the samples in the new chunk, silence included, or 0 when none was written.
std::uint64_t recover_journal(const ChunkStore& store) {
  const fs::path path = store.dir() / kJournalFile;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::is_symlink(path, ec)) return 0;
  auto bytes = read_bounded(path, max_journal_bytes());
  if (!bytes.ok()) {
    auto moved = keep_damaged_file(store, path);
    base::log::warn(kTarget,
                    "chunk_persistence: {} failed its check ({}); kept nothing; the file is {}",
                    path.string(), bytes.error(),
                    moved.ok() ? "now " + moved->string()
                               : fmt::format("left in place ({})", moved.error().message()));
    return 0;
  }
  JournalInspection found = inspect_journal(*bytes);
  bytes = std::string();
  const std::uint64_t count = found.chunk.samples.size();
  const std::uint64_t kept = count - std::min(count, found.lost_samples);
  // A crash after the cut wrote its chunk but before the journal was restarted leaves both with
  // one sequence number. Recovering the journal then would deliver the same audio twice.
  bool cut_already = false;
  for (const auto& file : list_chunk_files(store))
    cut_already |= file.sequence == found.chunk.sequence;
  std::uint64_t recovered = 0;
  if (kept > 0 && !cut_already) {
    // The chunk is published before the journal goes. If a crash comes between the two, the next
    // call finds the sequence among the chunk files and does not write it again.
    auto written = write_chunk_file(store, new_chunk_id(), found.chunk);
    if (!written.ok()) {
      base::log::warn(kTarget, "chunk_persistence: failed to recover {}: {}", path.string(),
                      written.error().message());
      return 0;  // the journal stays for the next try
    }
    recovered = count;
  }
  // A damaged journal is kept in the damaged folder even when its samples were recovered; an
  // intact one has nothing more to give and is deleted.
  if (found.damaged) {
    auto moved = keep_damaged_file(store, path);
    base::log::warn(
        kTarget, "chunk_persistence: {} failed its check ({}); kept {}{}; the file is {}",
        path.string(), found.why,
        cut_already ? "nothing (its chunk was cut already)"
                    : seconds_text(recovered > 0 ? kept : 0),
        found.lost_samples > 0 ? fmt::format(", not kept {}", seconds_text(found.lost_samples))
                               : "",
        moved.ok() ? "now " + moved->string()
                   : fmt::format("left in place ({})", moved.error().message()));
    if (!moved.ok()) return recovered;
  } else {
    delete_chunk_file(path);
  }
  sync_directory(store.dir());
  return recovered;
}

// Reports no error to the caller, only a log line. A file that is already gone counts as deleted.
void delete_chunk_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    base::log::warn(kTarget, "chunk_persistence: failed to delete {}: {}", path.string(),
                    ec.message());
  }
}

// Removes what this code writes at the top level of a store, temporary files included. Subfolders
// are left, so a store with damaged or refused chunks keeps its directory.
void clear_failed_chunks(const ChunkStore& store) {
  std::error_code ec;
  fs::directory_iterator it(store.dir(), ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      base::log::warn(kTarget, "chunk_persistence: failed to clear {}: {}", store.dir().string(),
                      ec.message());
    }
    return;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // A name alone is not enough: a directory or a link that happens to bear one of these names is
    // passed over.
    if (!(ends_with(name, ".bin") || ends_with(name, ".bin.tmp") || name == kFinalizePendingMark ||
          name == kJournalFile || name == std::string(kJournalFile) + ".tmp") ||
        !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) {
      continue;  // not ours: left alone
    }
    delete_chunk_file(it->path());
  }
  fs::remove(store.dir(), ec);  // only succeeds when nothing else is left
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::directory_not_empty) {
    base::log::warn(kTarget, "chunk_persistence: failed to clear {}: {}", store.dir().string(),
                    ec.message());
  }
}

}  // namespace app_lib
