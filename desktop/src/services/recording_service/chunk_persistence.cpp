#include "services/recording_service/chunk_persistence.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <uuid/uuid.h>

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
constexpr std::size_t kHeaderBytes = 20;
constexpr std::string_view kSequenceTag = "PSQ1";
constexpr std::size_t kTrailerBytes = 12;
constexpr std::uint64_t kReserveCap = 262'144;  // samples reserved ahead of reading: 1 MiB

static_assert(std::endian::native == std::endian::little, "the file format is little-endian");

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <class T>
bool take(std::string_view& in, T& value) {
  if (in.size() < sizeof(T)) return false;
  std::memcpy(&value, in.data(), sizeof(T));
  in.remove_prefix(sizeof(T));
  return true;
}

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

std::error_code write_all(int fd, const char* data, std::size_t size) {
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno != EINTR) return last_error();
    if (n > 0) written += static_cast<std::size_t>(n);
  }
  return {};
}

enum class WriteMode {
  create,  // a new file (or one emptied) that is the user's alone: meeting audio is private
  append,  // added to the end of a file that exists
};
enum class Flush {
  all,   // data and metadata (fsync)
  data,  // the data, and the metadata needed to read it back (fdatasync)
};

// Writes `bytes` to `path` and flushes them to stable storage before the file is closed: the
// first error of the open, the writes, the flush and the close.
std::error_code write_synced(const fs::path& path, std::string_view bytes, WriteMode mode,
                             Flush flush) {
  const int flags = mode == WriteMode::create ? O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC
                                              : O_WRONLY | O_APPEND | O_CLOEXEC;
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return last_error();
  std::error_code failure = write_all(fd, bytes.data(), bytes.size());
  if (!failure && (flush == Flush::all ? ::fsync(fd) : ::fdatasync(fd)) != 0)
    failure = last_error();
  if (::close(fd) != 0 && !failure) failure = last_error();
  return failure;
}

base::Result<std::string, std::string> read_bytes(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(std::make_error_code(std::errc::io_error).message());
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  if (in.bad()) return base::Err(std::make_error_code(std::errc::io_error).message());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

}  // namespace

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
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::string encode_persisted_chunk(const PersistedChunkView& chunk) {
  std::string out;
  out.reserve(kHeaderBytes + 4 * chunk.samples.size() + (chunk.sequence ? kTrailerBytes : 0));
  put(out, chunk.retry_count);
  put(out, chunk.captured_at_unix_ms);
  put(out, static_cast<std::uint64_t>(chunk.samples.size()));
  out.append(reinterpret_cast<const char*>(chunk.samples.data()), 4 * chunk.samples.size());
  if (chunk.sequence) {
    out.append(kSequenceTag);
    put(out, *chunk.sequence);
  }
  return out;
}

base::Result<PersistedChunk, std::string> decode_persisted_chunk(std::string_view bytes) {
  PersistedChunk chunk;
  std::uint64_t count = 0;
  if (!take(bytes, chunk.retry_count) || !take(bytes, chunk.captured_at_unix_ms) ||
      !take(bytes, count)) {
    return base::Err(std::string("unexpected end of data in the chunk header"));
  }
  chunk.samples.reserve(static_cast<std::size_t>(std::min(count, kReserveCap)));
  for (std::uint64_t i = 0; i < count; ++i) {
    float sample;
    if (!take(bytes, sample)) {
      return base::Err(fmt::format("unexpected end of data: {} of {} samples present", i, count));
    }
    chunk.samples.push_back(sample);
  }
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
  fs::path dir = data_dir / kPendingChunksDir / chunk_id_text(new_chunk_id());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(ec);
  // The new directory's entry survives a crash before its first chunk is published.
  sync_directory(dir.parent_path());
  return std::make_shared<ChunkStore>(std::move(dir));
}

base::Result<fs::path, std::error_code> write_chunk_tmp(const ChunkStore& store, const ChunkId& id,
                                                        const PersistedChunkView& chunk) {
  const fs::path tmp = store.dir() / fmt::format("{}.bin.tmp", chunk_id_text(id));
  // Flushed before it is published: a renamed file never turns out empty after a crash.
  if (const auto failure =
          write_synced(tmp, encode_persisted_chunk(chunk), WriteMode::create, Flush::all)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::Err(failure);
  }
  return tmp;
}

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

std::vector<std::pair<fs::path, PersistedChunk>> load_persisted_chunks(const ChunkStore& store) {
  std::vector<std::pair<fs::path, PersistedChunk>> out;
  for (const fs::path& path : chunk_paths(store)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream read;
    read << in.rdbuf();
    std::string bytes = read.str();
    if (!in && !in.eof()) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      std::make_error_code(std::errc::io_error).message());
      continue;
    }
    auto chunk = decode_persisted_chunk(bytes);
    if (!chunk.ok()) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      chunk.error());
      continue;
    }
    out.emplace_back(path, std::move(chunk).value());
  }
  return out;
}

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
    std::string_view in = *header;
    ChunkFileInfo info;
    info.path = path;
    if (!take(in, info.retry_count) || !take(in, info.captured_at_unix_ms) ||
        !take(in, info.sample_count)) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      "unexpected end of data in the chunk header");
      continue;
    }
    const std::uintmax_t needed = kHeaderBytes + 4 * static_cast<std::uintmax_t>(info.sample_count);
    if (info.sample_count > (std::uintmax_t{1} << 40) || size < needed) {
      base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                      fmt::format("unexpected end of data: the file holds fewer than {} samples",
                                  info.sample_count));
      continue;
    }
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

base::Result<PersistedChunk, std::string> read_chunk_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(std::make_error_code(std::errc::no_such_file_or_directory).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return base::Err(std::make_error_code(std::errc::io_error).message());
  return decode_persisted_chunk(bytes);
}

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
  auto opened = ChunkStore::open(data_dir, transcription_id);
  if (!opened.ok()) return opened;
  const std::shared_ptr<ChunkStore> store = std::move(opened).value();
  auto files = list_chunk_files(pending);
  std::stable_sort(files.begin(), files.end(), [](const ChunkFileInfo& a, const ChunkFileInfo& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
  std::vector<fs::path> moving;
  for (const auto& file : files) moving.push_back(file.path);
  if (fs::is_regular_file(pending.dir() / kJournalFile, ec))
    moving.push_back(pending.dir() / kJournalFile);
  for (const auto& from : moving) {
    fs::rename(from, store->dir() / from.filename(), ec);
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
constexpr std::string_view kJournalTag = "PJN1";
constexpr std::size_t kJournalHeaderBytes = 20;
}  // namespace

base::Status<std::error_code> restart_journal(const ChunkStore& store,
                                              std::uint64_t captured_at_unix_ms,
                                              std::uint64_t sequence,
                                              std::span<const float> samples) {
  const fs::path path = store.dir() / kJournalFile;
  const fs::path tmp = store.dir() / (std::string(kJournalFile) + ".tmp");
  std::string bytes(kJournalTag);
  put(bytes, captured_at_unix_ms);
  put(bytes, sequence);
  bytes.append(reinterpret_cast<const char*>(samples.data()), 4 * samples.size());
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

base::Status<std::error_code> append_journal(const ChunkStore& store,
                                             std::span<const float> samples) {
  const fs::path path = store.dir() / kJournalFile;
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()), 4 * samples.size());
  if (const auto failure = write_synced(path, bytes, WriteMode::append, Flush::data))
    return base::Err(failure);
  return base::ok();
}

std::uint64_t recover_journal(const ChunkStore& store) {
  const fs::path path = store.dir() / kJournalFile;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  auto bytes = read_bytes(path, static_cast<std::size_t>(fs::file_size(path, ec)));
  std::uint64_t recovered = 0;
  if (bytes.ok() && bytes->size() >= kJournalHeaderBytes && bytes->substr(0, 4) == kJournalTag) {
    std::string_view in(*bytes);
    in.remove_prefix(4);
    PersistedChunk chunk;
    std::uint64_t sequence = 0;
    take(in, chunk.captured_at_unix_ms);
    take(in, sequence);
    chunk.sequence = sequence;
    const std::size_t count = in.size() / 4;  // a torn last sample is dropped
    chunk.samples.resize(count);
    std::memcpy(chunk.samples.data(), in.data(), 4 * count);
    bool cut_already = false;
    for (const auto& file : list_chunk_files(store)) cut_already |= file.sequence == sequence;
    if (count > 0 && !cut_already) {
      auto written = write_chunk_file(store, new_chunk_id(), chunk);
      if (!written.ok()) {
        base::log::warn(kTarget, "chunk_persistence: failed to recover {}: {}", path.string(),
                        written.error().message());
        return 0;  // the journal stays for the next try
      }
      recovered = count;
    }
  } else {
    base::log::warn(kTarget, "chunk_persistence: skipping unreadable {}: {}", path.string(),
                    bytes.ok() ? std::string("not a journal") : bytes.error());
  }
  delete_chunk_file(path);
  sync_directory(store.dir());
  return recovered;
}

void delete_chunk_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    base::log::warn(kTarget, "chunk_persistence: failed to delete {}: {}", path.string(),
                    ec.message());
  }
}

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
