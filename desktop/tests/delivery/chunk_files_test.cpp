// The failed-chunk files, the upload failure classification and the purge of the backlog.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/recording_service/error_status.h"
#include "services/recording_service/upload_failures.h"

namespace {

namespace fs = std::filesystem;
using app_lib::AppError;
using app_lib::ChunkStore;
using app_lib::PersistedChunk;

// Exercises the on-disk store for audio chunks whose upload failed, the streaming journal beside
// it, and the rules that sort upload errors. The fixture gives a test its own temporary directory
// and captures log output in a string, so tests can check both what is on disk and what was
// reported. The file tests write good or deliberately damaged bytes, run the loading, salvage,
// recovery, clear or adopt call, then compare samples and directory contents. The classification
// tests feed tables of errors through the predicates. The last test joins the two sides by purging
// an in-memory queue with and without its files.
class ChunkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so it needs the string's own writable buffer rather
    // than a constant.
    std::string templ = (fs::temp_directory_path() / "pellix-chunks-XXXXXX").string();
    root_ = fs::path(::mkdtemp(templ.data()));
    // Logging goes neither to stdout nor to a file, which leaves the string sink added next as the
    // place to read it. A fatal failure here makes gtest skip the test body.
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override {
    // The sink writes into log_ by reference, so logging is shut down here, while the fixture's
    // members still exist.
    base::log::shutdown();
    fs::remove_all(root_);
  }
  // Flushes before reading, so messages still buffered are not missed. The text accumulates over a
  // whole test unless the test empties log_ itself.
  std::string log_text() {
    base::log::flush();
    return log_.str();
  }
  // Opening the same id again leads to the same directory below root_. A function that returns a
  // value cannot use ASSERT, so failure is recorded with EXPECT and the caller gets a null
  // pointer.
  std::shared_ptr<ChunkStore> open_store(const std::string& id = "meeting-1") {
    auto store = ChunkStore::open(root_ / "data", id);
    EXPECT_TRUE(store.ok());
    return store.ok() ? *store : nullptr;
  }
  // Puts exact bytes on disk without going through the chunk writer, replacing whatever was there.
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  static void write_raw(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path root_;
  std::ostringstream log_;
};

// Compares bytes, not values: with == a NaN would differ from itself and -0.0 would equal 0.0. The
// sizes are checked first so that memcmp stays inside both vectors.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST_F(ChunkFilesTest, RoundTripKeepsEveryBit) {
  auto store = open_store();
  // 480,000 samples are 30 seconds at the 16,000 samples that share one check, hence the 1,920,000
  // sample bytes and 30 four-byte checks expected below.
  std::vector<float> full(480'000);
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = std::sin(static_cast<float>(i) * 0.01f);
  // These three values would be altered or hidden by a conversion or a comparison by value; they
  // survive only if the raw float bits are stored.
  full[7] = std::numeric_limits<float>::quiet_NaN();
  full[8] = -0.0f;
  full[9] = std::numeric_limits<float>::infinity();
  // The sizes fix the layout: a 20-byte header, 4 bytes per sample, 12 bytes for an optional
  // number, 4 bytes per started second and 12 for the file's check. One sample with a number gives
  // 20 + 4 + 12 + 4 + 12 = 52 bytes.
  const struct {
    PersistedChunk chunk;
    std::uintmax_t file_size;
  } cases[] = {
      // header, samples, [number], one check per second of samples, the file's check
      {{0, 0, {}, {}}, 20 + 12},
      {{3, 1'700'000'000'123, {0.25f, -1.0f}, {}}, 20 + 8 + 4 + 12},
      {{1, 42, full, {}}, 20 + 1'920'000 + 30 * 4 + 12},
      {{0, 7, {0.5f}, 41}, 20 + 4 + 12 + 4 + 12},  // with its number in the recording
  };
  for (const auto& c : cases) {
    // A fresh id per case keeps the files from overwriting one another; the counts of four after
    // the loop depend on it.
    const auto id = app_lib::new_chunk_id();
    auto path = app_lib::write_chunk_file(*store, id, c.chunk);
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(path->filename().string(), app_lib::chunk_id_text(id) + ".bin");
    EXPECT_EQ(fs::file_size(*path), c.file_size);
    // A finished write must leave no temporary file behind under the chunk's name.
    EXPECT_FALSE(fs::exists(path->string() + ".tmp"));
    // This round trip stays in memory and checks the codec field by field; the files themselves
    // are read back after the loop.
    auto decoded = app_lib::decode_persisted_chunk(app_lib::encode_persisted_chunk(c.chunk));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->retry_count, c.chunk.retry_count);
    EXPECT_EQ(decoded->captured_at_unix_ms, c.chunk.captured_at_unix_ms);
    EXPECT_TRUE(same_bits(decoded->samples, c.chunk.samples));
    EXPECT_EQ(decoded->sequence, c.chunk.sequence);
  }
  EXPECT_EQ(app_lib::load_persisted_chunks(*store).size(), 4u);
  // The header listing reads the same fields without the samples.
  auto listed = app_lib::list_chunk_files(*store);
  ASSERT_EQ(listed.size(), 4u);
  // The listing's order is not relied on. Sorted by capture time 0, 7, 42 and 1,700,000,000,123,
  // the cases come out as first, fourth, third, second, which is why index 1 holds number 41 and
  // index 3 holds two samples.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.captured_at_unix_ms < b.captured_at_unix_ms;
  });
  EXPECT_EQ(listed[0].sample_count, 0u);
  EXPECT_EQ(listed[1].sequence, 41u);
  EXPECT_EQ(listed[1].sample_count, 1u);
  EXPECT_FALSE(listed[2].sequence);
  EXPECT_EQ(listed[2].sample_count, 480'000u);
  EXPECT_EQ(listed[3].sample_count, 2u);
  EXPECT_EQ(app_lib::chunk_id_text(app_lib::new_chunk_id()).size(), 36u);
}

TEST_F(ChunkFilesTest, DamagedFilesAreSkippedAndLeftInPlace) {
  auto store = open_store();
  const PersistedChunk good{0, 5, {0.5f}, {}};
  write_raw(store->dir() / "good.bin",
            app_lib::encode_persisted_chunk(good) + "trailing bytes are ignored");
  // One byte less than the 20-byte header, the largest file that cannot hold a complete one.
  write_raw(store->dir() / "short.bin", std::string(19, '\0'));
  // A count of 2^60 samples over four bytes: refused without reserving for the count.
  std::string huge = app_lib::encode_persisted_chunk(PersistedChunk{0, 0, {1.0f}, {}});
  const std::uint64_t count = 1ULL << 60;
  // The sample count sits at offset 12, after the 4-byte retry count and the 8-byte capture time.
  std::memcpy(huge.data() + 12, &count, 8);
  write_raw(store->dir() / "huge.bin", huge);
  // This file and the next hold valid chunks under names the loader must not accept: the extension
  // is matched by case, and a name ending in .tmp is an unfinished write.
  write_raw(store->dir() / "upper.BIN", app_lib::encode_persisted_chunk(good));
  write_raw(store->dir() / "half.bin.tmp", app_lib::encode_persisted_chunk(good));

  // Loading passes over a bad file and carries on, so one damaged chunk does not hide the readable
  // ones.
  const auto loaded = app_lib::load_persisted_chunks(*store);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].first.filename(), "good.bin");
  EXPECT_EQ(loaded[0].second.samples, std::vector<float>{0.5f});
  const std::string log = log_text();
  EXPECT_NE(
      log.find("chunk_persistence: skipping unreadable " + (store->dir() / "short.bin").string()),
      std::string::npos);
  EXPECT_NE(log.find("huge.bin"), std::string::npos);
  // Files with other names are passed over silently, while unreadable .bin files are named in the
  // log.
  EXPECT_EQ(log.find("upper.BIN"), std::string::npos);
  EXPECT_EQ(log.find("half.bin.tmp"), std::string::npos);
  // Loading does not move or delete what it cannot read; setting damaged files aside is the work
  // of salvage_chunk_files.
  EXPECT_TRUE(fs::exists(store->dir() / "short.bin"));
  EXPECT_FALSE(app_lib::decode_persisted_chunk(huge).ok());

  // A store built directly from a path need not exist on disk, and loading from it gives an empty
  // result instead of an error.
  EXPECT_TRUE(app_lib::load_persisted_chunks(ChunkStore(root_ / "never-created")).empty());
}

// The chunk file of an earlier writer: no check after its samples.
std::string old_format(const PersistedChunk& chunk) {
  // Builds the 20-byte header by hand: retry count at 0, capture time at 4, sample count at 12.
  // Going through the current encoder would add the checks that this format lacks.
  std::string out(20, '\0');
  const std::uint64_t n = chunk.samples.size();
  std::memcpy(out.data(), &chunk.retry_count, 4);
  std::memcpy(out.data() + 4, &chunk.captured_at_unix_ms, 8);
  std::memcpy(out.data() + 12, &n, 8);
  out.append(reinterpret_cast<const char*>(chunk.samples.data()), 4 * n);
  // The number is optional and marked by its own tag, so a chunk without one simply ends after its
  // samples.
  if (chunk.sequence) {
    out += "PSQ1";
    out.append(reinterpret_cast<const char*>(&*chunk.sequence), 8);
  }
  return out;
}

// Peak resident memory of the process, which Linux reports in KiB. It is a high-water mark that
// does not fall when memory is freed, so a difference between two calls shows only growth beyond
// the earlier peak.
long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each damaged file keeps what it really holds (delivered under its name, in its place among
// the others, a cut tail silent so that what follows keeps its time), lands in "damaged/" as it
// was found, and nothing is deleted; a file far larger
// than a chunk is not read.
TEST_F(ChunkFilesTest, DamagedFilesAreSalvagedAndKeptAside) {
  std::vector<float> ramp(48'000);  // 3 s: three check blocks
  // Each sample is distinct, above zero and exactly representable as a float, so a shifted, lost
  // or silenced sample cannot pass for the right one.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i + 1) / 65536.0f;
  const PersistedChunk chunk{2, 1'000, ramp, 7};
  const std::string v2 = app_lib::encode_persisted_chunk(chunk);
  // Inverts every bit in a byte range, which guarantees that each of those bytes changes. The
  // string is taken by value, so the source stays intact for the other cases.
  auto flipped = [](std::string bytes, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
  };
  // The first `n` samples, then silence where the tail was cut off.
  auto first = [&](std::size_t n) {
    std::vector<float> kept(ramp.begin(), ramp.begin() + static_cast<std::ptrdiff_t>(n));
    kept.resize(ramp.size(), 0.0f);
    return kept;
  };
  // The damage starts at sample 20,000 and covers 2,000 bytes, or 500 samples, all in the second
  // block. A check covers a whole block, so samples 16,000 to 31,999 are silenced together: the
  // 1.00 s the log reports.
  std::vector<float> second_silenced = ramp;
  std::fill(second_silenced.begin() + 16'000, second_silenced.begin() + 32'000, 0.0f);
  // The count cases flip bytes inside the header's field at offsets 12 to 19, yet all 48,000
  // samples must come back. The odd length case keeps 25,000 whole samples plus half of one; the
  // half is dropped and 23,000 zeros restore the length.
  const struct Case {
    const char* name;
    std::string bytes;  // empty with `sparse_size`: a sparse file of that size
    std::uintmax_t sparse_size;
    std::optional<std::vector<float>> delivered;  // what the file gives afterwards
    bool aside;                                   // the original is in "damaged/"
    const char* logged;
  } cases[] = {
      {"intact", v2, 0, ramp, false, nullptr},
      {"intact, earlier writer", old_format(chunk), 0, ramp, false, nullptr},
      {"flipped count", flipped(v2, 13, 2), 0, ramp, true, "its sample count was damaged"},
      {"flipped count, earlier writer", flipped(old_format(chunk), 15, 2), 0, ramp, true,
       "is more than the file holds"},
      {"odd length", v2.substr(0, 20 + 4 * 25'000 + 2), 0, first(25'000), true,
       "the file holds 25000 of the 48000 samples its header names"},
      {"flipped samples", flipped(v2, 20 + 4 * 20'000, 2'000), 0, second_silenced, true,
       "1.00 s of its samples failed their check"},
      {"truncated header", v2.substr(0, 12), 0, std::nullopt, true,
       "the file ends inside its header"},
      {"0-byte file", "", 0, std::nullopt, true, "the file is empty"},
      {"far larger than a chunk", "", 3ULL << 30, std::nullopt, true, "more than such a file"},
  };
  const long rss_before = max_rss_kib();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own data directory, so the damaged count and the "damaged/" folder reflect
    // this one file.
    const fs::path data = root_ / c.name;
    auto opened = ChunkStore::open(data, "meeting");
    ASSERT_TRUE(opened.ok());
    const ChunkStore& store = **opened;
    const fs::path path = store.dir() / "chunk.bin";
    if (c.sparse_size > 0) {
      // Writing one byte creates the file, and the resize then extends it to 3 GiB without writing
      // the rest.
      std::ofstream(path, std::ios::binary).put('x');
      fs::resize_file(path, c.sparse_size);
    } else {
      write_raw(path, c.bytes);
    }
    const std::size_t damaged = app_lib::salvage_chunk_files(store);
    EXPECT_EQ(damaged, c.aside ? 1u : 0u);
    const fs::path aside = store.dir() / "damaged" / "chunk.bin";
    EXPECT_EQ(fs::exists(aside), c.aside);
    // The sparse file is left out here because reading it back would load 3 GiB into this process
    // and defeat the memory check at the end; its size is compared instead.
    if (c.aside && c.sparse_size == 0) {
      std::ifstream in(aside, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);  // as it was
    }
    if (c.aside && c.sparse_size > 0) {
      EXPECT_EQ(fs::file_size(aside), c.sparse_size);
    }
    // Where samples could be saved, a readable chunk stands at the original path again, beside the
    // untouched original in "damaged/".
    if (c.delivered) {
      auto read = app_lib::read_chunk_file(path);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_TRUE(same_bits(read->samples, *c.delivered));
      EXPECT_EQ(read->captured_at_unix_ms, 1'000u);  // keeps its place in capture order
      // A file cut short has lost its number with its end.
      if (std::string(c.name) == "odd length") {
        EXPECT_FALSE(read->sequence);
      } else {
        EXPECT_EQ(read->sequence, 7u);
      }
      // Checked now: a later start finds it whole.
      EXPECT_EQ(app_lib::salvage_chunk_files(store), 0u);
    } else {
      // With nothing to deliver, the path must be empty, so a later load does not meet the bad
      // file again.
      EXPECT_FALSE(fs::exists(path));
    }
    if (c.logged) {
      const std::string log = log_text();
      // The log grows over the cases, but the path contains the case's name, so this match belongs
      // to the current file.
      EXPECT_NE(log.find(path.string() + " failed its check"), std::string::npos) << log;
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
      EXPECT_NE(log.find("the file is now " + aside.string()), std::string::npos) << log;
    }
  }
  // The 3 GiB file was never read into memory.
  EXPECT_LT(max_rss_kib() - rss_before, 256L * 1024);
}

// A journal is checked record by record: a damaged tag or record costs that much, not the rest.
TEST_F(ChunkFilesTest, DamagedJournalsGiveTheirIntactRecords) {
  // The three records hold different constants, so a record that is missing, repeated or out of
  // order shows up in the comparison. Together they make 80,000 samples.
  const std::vector<float> a(32'000, 0.25f), b(32'000, 0.5f), c(16'000, 0.75f);
  auto store = open_store();
  const fs::path journal = store->dir() / "streaming.journal";
  // restart_journal must come first: it begins the journal with its capture time, number and first
  // samples, and the appends then add one record each. An ASSERT in here leaves only the lambda,
  // not the test.
  auto write_journal = [&] {
    ASSERT_TRUE(app_lib::restart_journal(*store, 900, 4, a).ok());
    ASSERT_TRUE(app_lib::append_journal(*store, b).ok());
    ASSERT_TRUE(app_lib::append_journal(*store, c).ok());
  };
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<float> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  std::vector<float> b_silenced = all;
  // Record b fills samples 32,000 to 63,999 of the joined audio. Its damage costs the record's
  // content but not its length, so c keeps its position in time.
  std::fill(b_silenced.begin() + 32'000, b_silenced.begin() + 64'000, 0.0f);
  // The earlier journal is a 4-byte tag, the capture time and the number, followed by bare samples
  // with no division into records.
  std::string old_journal = "PJN1";
  const std::uint64_t at = 900, seq = 4;
  old_journal.append(reinterpret_cast<const char*>(&at), 8);
  old_journal.append(reinterpret_cast<const char*>(&seq), 8);
  old_journal.append(reinterpret_cast<const char*>(all.data()), 4 * all.size());
  // Two bytes cannot form a 4-byte sample. The table expects them to be dropped without the
  // journal counting as damaged, as an interrupted write can end this way.
  old_journal += "xy";  // a torn last sample
  const struct Case {
    const char* name;
    std::function<void()> damage;
    std::vector<float> recovered;
    bool aside;
  } cases[] = {
      {"intact", [] {}, all, false},
      {"flipped tag",
       [&] { std::fstream(journal, std::ios::in | std::ios::out | std::ios::binary).put('Q'); },
       all, true},
      {"flipped sample in the second record",
       [&] {
         // Opening for both input and output keeps the existing content; output alone would
         // truncate the journal.
         std::fstream f(journal, std::ios::in | std::ios::out | std::ios::binary);
         // Passes the 24 bytes at the start, the first record's 8 leading bytes, its 128,000 bytes
         // of samples and the 4 after them, reaching 128,036. Another 400 bytes lands at 128,436,
         // well inside the second record.
         f.seekp(24 + 8 + 4 * 32'000 + 4 + 400);
         f.put('\x7f');
       },
       b_silenced, true},
      {"earlier writer", [&] { write_raw(journal, old_journal); }, all, false},
      {"earlier writer, flipped tag", [&] { write_raw(journal, "QJN1" + old_journal.substr(4)); },
       all, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    write_journal();
    k.damage();
    // Taken after the damage and before recovery, because recovery removes the journal from its
    // place.
    const std::string found = bytes_of(journal);
    // The returned count includes silenced samples, so it is 80,000 in each case here, damaged or
    // not.
    EXPECT_EQ(app_lib::recover_journal(*store), k.recovered.size());
    // Recovery turns the journal into one ordinary chunk file, which the normal loader picks up
    // with the journal's number and capture time.
    auto files = app_lib::load_persisted_chunks(*store);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(same_bits(files[0].second.samples, k.recovered));
    EXPECT_EQ(files[0].second.sequence, 4u);
    EXPECT_EQ(files[0].second.captured_at_unix_ms, 900u);
    EXPECT_FALSE(fs::exists(journal));
    const fs::path aside = store->dir() / "damaged" / "streaming.journal";
    EXPECT_EQ(fs::exists(aside), k.aside);
    if (k.aside) {
      EXPECT_EQ(bytes_of(aside), found);
      fs::remove(aside);
    }
    // The store is shared by the cases, so the recovered file and any copy set aside are removed;
    // otherwise the next case would find two chunks or a stale copy.
    fs::remove(files[0].first);
  }
}

TEST_F(ChunkFilesTest, HostileIdsOpenNothing) {
  // Covers empty and dot names, both kinds of slash, a colon, characters with meaning in a URL, an
  // encoded slash and a line break: ids that could name another place once used in a path or an
  // address.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\\b", "c:d",
                                                        "?q", "#f", "%2F", std::string("a\nb")}) {
    auto store = ChunkStore::open(root_ / "data", id);
    EXPECT_FALSE(store.ok()) << id;
    if (!store.ok()) {
      EXPECT_EQ(store.error(), std::errc::invalid_argument);
    }
  }
  // Nothing was created, not even the parent directories.
  EXPECT_FALSE(fs::exists(root_ / "data"));
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(ChunkFilesTest, ClearRemovesOnlyChunkFiles) {
  auto store = open_store();
  ASSERT_TRUE(app_lib::write_chunk_file(*store, app_lib::new_chunk_id(), {0, 1, {0.1f}, {}}).ok());
  // An unfinished write counts as a chunk file for clearing, although the loader ignores it.
  // Without its removal the directory would not be empty and would stay.
  write_raw(store->dir() / "x.bin.tmp", "partial");
  app_lib::clear_failed_chunks(*store);
  EXPECT_FALSE(fs::exists(store->dir()));  // empty afterwards: removed

  auto kept = open_store("meeting-2");
  ASSERT_TRUE(app_lib::write_chunk_file(*kept, app_lib::new_chunk_id(), {0, 1, {0.1f}, {}}).ok());
  write_raw(kept->dir() / "notes.txt", "not ours");
  // A directory and a symbolic link carry the chunk extension here, so clearing must look at the
  // kind of entry and not just its name. The link itself stays, and so does its target.
  fs::create_directory(kept->dir() / "sub.bin");
  write_raw(root_ / "outside.bin", "outside");
  fs::create_symlink(root_ / "outside.bin", kept->dir() / "link.bin");
  app_lib::clear_failed_chunks(*kept);
  EXPECT_TRUE(fs::exists(kept->dir() / "notes.txt"));
  EXPECT_TRUE(fs::exists(kept->dir() / "sub.bin"));
  EXPECT_TRUE(fs::exists(root_ / "outside.bin"));
  EXPECT_TRUE(fs::is_symlink(kept->dir() / "link.bin"));
  app_lib::clear_failed_chunks(ChunkStore(root_ / "missing"));  // missing: nothing logged
  const auto path = kept->dir() / "gone.bin";
  // Deleting a file that is already gone is not an error. The closing log check covers both calls
  // as well as the missing store.
  app_lib::delete_chunk_file(path);
  app_lib::delete_chunk_file(path);
  EXPECT_EQ(log_text().find("chunk_persistence: failed"), std::string::npos);
}

// A pending store moves to its meeting in one rename; where the meeting's directory has files
// already, its files move one by one. A hostile meeting id moves nothing.
TEST_F(ChunkFilesTest, AMeetingAdoptsAPendingStore) {
  const fs::path data = root_ / "data";
  for (const bool meeting_has_files : {false, true}) {
    SCOPED_TRACE(meeting_has_files);
    auto pending = ChunkStore::open_pending(data);
    ASSERT_TRUE(pending.ok());
    EXPECT_TRUE((*pending)->pending());
    EXPECT_EQ((*pending)->dir().parent_path(), data / "pending_chunks");
    // Each chunk uses k as both its capture time and its number, and they are written in reverse
    // order.
    for (std::uint64_t k : {2, 1}) {
      ASSERT_TRUE(app_lib::write_chunk_file(**pending, app_lib::new_chunk_id(),
                                            {0, k, std::vector<float>(4, 0.25f), k})
                      .ok());
    }
    ASSERT_TRUE(app_lib::restart_journal(**pending, 3, 3, std::vector<float>(2, 0.5f)).ok());

    // The refused adoption runs first on the same pending store, so the listing that follows can
    // show that both chunks are still there.
    EXPECT_EQ(app_lib::adopt_pending_store(**pending, data, "../escape").error(),
              std::errc::invalid_argument);
    EXPECT_EQ(app_lib::list_chunk_files(**pending).size(), 2u);

    const std::string id = meeting_has_files ? "meeting-busy" : "meeting-new";
    if (meeting_has_files) {
      // A chunk already in the meeting's directory rules out a plain rename and forces the move
      // file by file.
      ASSERT_TRUE(app_lib::write_chunk_file(*open_store(id), app_lib::new_chunk_id(),
                                            {0, 0, std::vector<float>(4, 0.0f), {}})
                      .ok());
    }
    auto adopted = app_lib::adopt_pending_store(**pending, data, id);
    ASSERT_TRUE(adopted.ok());
    EXPECT_FALSE((*adopted)->pending());
    EXPECT_EQ((*adopted)->dir(), data / "failed_chunks" / id);
    EXPECT_FALSE(fs::exists((*pending)->dir()));
    EXPECT_EQ(app_lib::list_chunk_files(**adopted).size(), meeting_has_files ? 3u : 2u);
    // The journal must move with the chunks: its two samples are recovered from the meeting's
    // store, not the pending one.
    EXPECT_EQ(app_lib::recover_journal(**adopted), 2u);
  }
}

TEST_F(ChunkFilesTest, ClassificationMatrix) {
  using namespace app_lib::recording_service;
  // Builds an error that carries only text, so the predicates have to find the status or the
  // network failure in the words.
  const auto upload = [](const std::string& m) { return AppError::transcription(m); };
  // The four answers are not derivable from one another. A 429 is a client error yet retried, a
  // 408 is not counted as a client error, a 501 is neither permanent nor transient and is dropped,
  // and a 413 fits no class but is retried with a warning.
  const struct {
    std::string text;
    bool client, permanent, transient, retry;
    const char* warning;  // null: no warning from should_retry_chunk
  } cases[] = {
      {"Failed to send audio chunk, status: 400 Bad Request", true, true, false, false,
       "Permanent chunk error"},
      {"Failed to send audio chunk, status: 404 Not Found", true, true, false, false,
       "Permanent chunk error"},
      {"Failed to send audio chunk, status: 410 Gone", true, true, false, false,
       "Permanent chunk error"},
      {"Failed to send audio chunk, status: 422 Unprocessable Entity", true, true, false, false,
       "Permanent"},
      {"Failed to send audio chunk, status: 401 Unauthorized", true, false, true, true, nullptr},
      {"Failed to send audio chunk, status: 403 Forbidden", true, false, true, true, nullptr},
      {"Failed to send audio chunk, status: 409 Conflict", true, false, true, true, nullptr},
      {"Failed to send audio chunk, status: 429 Too Many Requests", true, false, true, true,
       nullptr},
      {"Failed to send audio chunk, status: 408 Request Timeout", false, false, true, true,
       nullptr},
      {"Failed to send audio chunk, status: 500 Internal Server Error", false, false, true, true,
       nullptr},
      {"Failed to send audio chunk, status: 503 Service Unavailable", false, false, true, true,
       nullptr},
      {"Request failed: operation timed out (timeout)", false, false, true, true, nullptr},
      {"Request failed: connection error: Couldn't connect to server", false, false, true, true,
       nullptr},
      {"Failed to send audio chunk, status: 501 Not Implemented", false, false, false, false,
       "Non-retryable server status"},
      {"Failed to send audio chunk, status: 505 HTTP Version Not Supported", false, false, false,
       false, "Non-retryable server status"},
      {"Failed to send audio chunk, status: 413 Payload Too Large", false, false, false, true,
       "Unknown error class"},
      {"Failed to send audio chunk, status: 405 Method Not Allowed", false, false, false, true,
       "Unknown error"},
      {"No user token available", false, false, false, true, "Unknown error class"},
      {"Failed, STATUS: 400 in capitals", true, true, false, false, "Permanent chunk error"},
      {"NETWORK unreachable", false, false, true, true, nullptr},
  };
  for (const auto& c : cases) {
    const AppError e = upload(c.text);
    // Empties the captured text so that the check for silence below sees this case alone.
    log_.str("");
    EXPECT_EQ(is_client_error(e), c.client) << c.text;
    EXPECT_EQ(is_permanent_client_error(e), c.permanent) << c.text;
    EXPECT_EQ(is_transient_error(e), c.transient) << c.text;
    EXPECT_EQ(should_retry_chunk(e), c.retry) << c.text;
    const std::string log = log_text();
    if (c.warning) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << c.text;
      EXPECT_NE(log.find("Transcription error: " + c.text), std::string::npos) << log;
    } else {
      EXPECT_TRUE(log.empty()) << c.text << ": " << log;
    }
  }
}

// The status and transport kind an error carries decide, whatever its text says: rewording a
// message changes nothing that is kept or dropped.
TEST_F(ChunkFilesTest, ClassificationReadsTheErrorsFields) {
  using namespace app_lib::recording_service;
  using Transport = AppError::Transport;
  // Several texts contradict their fields on purpose: a 404 that mentions a timeout stays
  // permanent, and a 503 whose text names status 400 stays transient.
  const struct {
    std::optional<int> status;
    std::optional<Transport> transport;
    std::string text;
    bool client, permanent, transient, retry;
  } cases[] = {
      {400, {}, "The service did not like it", true, true, false, false},
      {422, {}, "Unprocessable", true, true, false, false},
      {404, {}, "gone (timeout network connection)", true, true, false, false},
      {429, {}, "slow down", true, false, true, true},
      {503, {}, "text that names status: 400", false, false, true, true},
      {501, {}, "status: 503 in the words only", false, false, false, false},
      {413, {}, "too big", false, false, false, true},
      {{}, Transport::timeout, "status: 404 in a proxy's words", false, false, true, true},
      {{}, Transport::refused, "nobody there", false, false, true, true},
      {{}, Transport::reset, "cut off", false, false, true, true},
      {{}, Transport::tls, "bad certificate", false, false, true, true},
      {{}, Transport::dns, "no such host", false, false, true, true},
  };
  for (const auto& c : cases) {
    AppError e = AppError::transcription(c.text);
    // The setter is called on a moved-from error and its result assigned back. Rows with neither
    // field would leave the error with its text alone.
    if (c.status) e = std::move(e).with_http_status(*c.status);
    if (c.transport) e = std::move(e).with_transport(*c.transport);
    EXPECT_EQ(is_client_error(e), c.client) << c.text;
    EXPECT_EQ(is_permanent_client_error(e), c.permanent) << c.text;
    EXPECT_EQ(is_transient_error(e), c.transient) << c.text;
    EXPECT_EQ(should_retry_chunk(e), c.retry) << c.text;
  }
}

// One failure, both operations: what an upload does with it and what it does to a finalize or
// discard, by the error's status, its transport kind, or (carrying neither) its text.
TEST_F(ChunkFilesTest, OneVerdictTableForUploadAndFinalize) {
  using namespace app_lib::recording_service;
  using Transport = AppError::Transport;
  // The upload and finalize answers can differ for one status: a 409 is retried as an upload but
  // ends a finalize locally. In this table gone appears only with 404 and 410, while 400, 409 and
  // 422 end locally without it.
  const struct {
    std::optional<int> status;
    std::optional<Transport> transport;
    std::string text;
    bool retry_upload, client, ends_locally, gone;
  } cases[] = {
      {400, {}, "bad", false, true, true, false},
      {401, {}, "who", true, true, false, false},
      {403, {}, "no", true, true, false, false},
      {404, {}, "where", false, true, true, true},
      {408, {}, "slow", true, false, false, false},
      {409, {}, "clash", true, true, true, false},
      {410, {}, "gone", false, true, true, true},
      {422, {}, "odd", false, true, true, false},
      {425, {}, "early", true, false, false, false},
      {429, {}, "slow down", true, true, false, false},
      {500, {}, "status: 404 in the words only", true, false, false, false},
      {501, {}, "not here", false, false, false, false},
      {505, {}, "old", false, false, false, false},
      {413, {}, "too big", true, false, false, false},
      {{}, Transport::timeout, "status: 410 in a proxy's words", true, false, false, false},
      {{}, Transport::refused, "nobody there", true, false, false, false},
      {{}, Transport::dns, "no such host", true, false, false, false},
      {{},
       {},
       "Failed to finalize recording (status: 404 Not Found). Please check",
       false,
       true,
       true,
       true},
      {{}, {}, "Failed to discard recording (status: 409 Conflict).", true, true, true, false},
      {{},
       {},
       "Failed to discard recording (Status: 429 Too Many Requests).",
       true,
       true,
       false,
       false},
      {{},
       {},
       "Failed to finalize recording (status: 503 Service Unavailable).",
       true,
       false,
       false,
       false},
      {{}, {}, "Failed to finalize recording: connection refused", true, false, false, false},
      {{}, {}, "No user token available", true, false, false, false},
  };
  for (const auto& c : cases) {
    AppError e = AppError::transcription(c.text);
    if (c.status) e = std::move(e).with_http_status(*c.status);
    if (c.transport) e = std::move(e).with_transport(*c.transport);
    EXPECT_EQ(should_retry_chunk(e), c.retry_upload) << c.text;
    EXPECT_EQ(is_client_error(e), c.client) << c.text;
    EXPECT_EQ(ends_locally(e), c.ends_locally) << c.text;
    EXPECT_EQ(meeting_gone(e), c.gone) << c.text;
  }
  // The client stops its own attempts on exactly the upload's permanent statuses.
  for (int status = 100; status < 600; ++status) {
    EXPECT_EQ(is_permanent_client_status(status),
              is_permanent_client_error(AppError::transcription("x").with_http_status(status)))
        << status;
  }
}

TEST_F(ChunkFilesTest, PurgeEmptiesTheBacklog) {
  using app_lib::recording_service::purge_failed_chunks;
  app_lib::RecordingState state;
  state.chunk_store = open_store();
  // Copied now because purging resets chunk_store, and the directory is still needed to look at
  // the files.
  const auto dir = state.chunk_store->dir();
  for (int i = 0; i < 3; ++i) {
    auto path =
        app_lib::write_chunk_file(*state.chunk_store, app_lib::new_chunk_id(), {0, 1, {0.1f}, {}});
    state.failed_chunk_queue.push_back({{0.1f}, 1, 0, {}, *path, {}, 1});
  }
  // With false the queue and the store pointer are dropped but the files remain, so a new store
  // over the same directory still finds all three.
  purge_failed_chunks(state, false);
  EXPECT_TRUE(state.failed_chunk_queue.empty());
  EXPECT_FALSE(state.chunk_store);
  EXPECT_NE(log_text().find("Purged 3 failed chunks from memory (kept on disk)"),
            std::string::npos);
  EXPECT_EQ(app_lib::load_persisted_chunks(ChunkStore(dir)).size(), 3u);

  // Without this the first purge's message would still be in the text and the search for "Purged"
  // below would find it.
  log_.str("");
  // The first purge released the store, so the second needs a new one over the same directory to
  // have files to delete.
  state.chunk_store = std::make_shared<ChunkStore>(dir);
  purge_failed_chunks(state, true);  // empty queue: the files go, nothing is logged
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(log_text().find("Purged"), std::string::npos);
}

}  // namespace
