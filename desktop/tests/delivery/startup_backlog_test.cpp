// The start-up delivery of what earlier runs left on disk, over a bare recording state and the
// development back end: a recording that never got its session is adopted by a new meeting,
// each meeting's chunks are delivered in capture order and it is finalized once, damaged files
// give what they hold, and what fails waits on disk for the next start-up.
#include "services/recording_service/startup_backlog.h"

#include <fstream>

#include "delivery_fixture.h"
#include "services/recording_service/chunk_persistence.h"

namespace delivery_test {
namespace {

using dev_backend::ScriptedResponse;

class StartupBacklogTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    if (HasFatalFailure()) return;
    backlog_ = std::make_shared<app_lib::recording_service::StartupBacklog>(state_, transcription_);
  }
  void TearDown() override {
    backlog_.reset();
    DeliveryTest::TearDown();
  }

  std::size_t files_under(const fs::path& dir) const {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".bin";
    }
    return n;
  }
  fs::path chunk_root() const { return handle().paths().data / "failed_chunks"; }
  fs::path pending_root() const { return handle().paths().data / "pending_chunks"; }

  // Chunk `k` of a recording: 1600 samples of (k + 1) / 10, captured at 1000 + k.
  static app_lib::PersistedChunk chunk(int k) {
    app_lib::PersistedChunk c;
    c.captured_at_unix_ms = 1000 + static_cast<std::uint64_t>(k);
    c.samples.assign(1600, static_cast<float>(k + 1) / 10.0f);
    return c;
  }

  std::shared_ptr<app_lib::recording_service::StartupBacklog> backlog_;
};

// A recording that never got its session: a start-up whose back end refuses sessions leaves it
// whole; the next one opens a meeting for it, which adopts, receives and finalizes it once.
TEST_F(StartupBacklogTest, RecordingWithoutSessionIsAdoptedByANewMeeting) {
  auto pending = app_lib::ChunkStore::open_pending(handle().paths().data);
  ASSERT_TRUE(pending.ok());
  std::string expected;
  for (int k : {1, 0}) {
    ASSERT_TRUE(app_lib::write_chunk_file(**pending, app_lib::new_chunk_id(), chunk(k)).ok());
  }
  for (int k : {0, 1}) expected += app_lib::samples_to_s16le(chunk(k).samples);

  backend_->set_override("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  EXPECT_EQ(backlog_->deliver(handle()), 0u);
  EXPECT_EQ(files_under(pending_root()), 2u);
  EXPECT_TRUE(backend_->meetings().empty());
  EXPECT_TRUE(logged("opening a session failed"));

  backend_->clear_scripts();
  EXPECT_EQ(backlog_->deliver(handle()), 2u);
  const auto meetings = backend_->meetings();
  ASSERT_EQ(meetings.size(), 1u);
  EXPECT_TRUE(meetings[0].processed);
  EXPECT_EQ(meetings[0].finalize_requests, 1);
  EXPECT_EQ(received_pcm(meetings[0].transcription_id), expected);
  EXPECT_EQ(files_under(handle().paths().data), 0u);
  EXPECT_FALSE(fs::exists((*pending)->dir()));

  // The running recording's own store is left alone.
  auto running = app_lib::ChunkStore::open_pending(handle().paths().data);
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(app_lib::write_chunk_file(**running, app_lib::new_chunk_id(), chunk(0)).ok());
  state_->write()->chunk_store = *running;
  backend_->clear_requests();
  EXPECT_EQ(backlog_->deliver(handle()), 0u);
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(files_under((*running)->dir()), 1u);
}

TEST_F(StartupBacklogTest, BacklogOfAnEarlierRunIsDeliveredInOrderAndFinalized) {
  // An earlier run died with three chunks on disk for its meeting (and one more that the back
  // end refuses for good in a second meeting).
  auto session = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_TRUE(session.ok());
  const std::string id = session.value();
  auto store = app_lib::ChunkStore::open(handle().paths().data, id);
  ASSERT_TRUE(store.ok());
  std::string expected;
  for (int k : {2, 0, 1}) {  // written out of order; captured_at decides
    app_lib::PersistedChunk chunk;
    chunk.captured_at_unix_ms = 1000 + static_cast<std::uint64_t>(k);
    chunk.samples.assign(1600, static_cast<float>(k + 1) / 10.0f);
    ASSERT_TRUE(app_lib::write_chunk_file(**store, app_lib::new_chunk_id(), chunk).ok());
  }
  for (int k : {0, 1, 2}) {
    const std::vector<float> samples(1600, static_cast<float>(k + 1) / 10.0f);
    expected += app_lib::samples_to_s16le(samples);
  }
  auto gone = app_lib::ChunkStore::open(handle().paths().data, "meeting-that-is-gone");
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(app_lib::write_chunk_file(**gone, app_lib::new_chunk_id(),
                                        {0, 5, std::vector<float>(16, 0.5f), {}})
                  .ok());

  // The first try fails midway: nothing is deleted that was not delivered.
  backend_->script("/api/meetings/" + id + "/stream-chunk/", ScriptedResponse::pass(0ms));
  backend_->script("/api/meetings/" + id + "/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  backend_->script("/api/meetings/" + id + "/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  backend_->script("/api/meetings/" + id + "/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  backend_->script("/api/meetings/" + id + "/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  EXPECT_EQ(backlog_->deliver(handle()), 1u);
  EXPECT_EQ(files_under(chunk_root() / id), 2u);
  EXPECT_FALSE(backend_->meeting(id)->processed);

  // The next start-up delivers the rest and finalizes; the gone meeting's chunk is refused and
  // kept aside.
  EXPECT_EQ(backlog_->deliver(handle()), 2u);
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->chunks, 3);
  EXPECT_EQ(read_bytes(meeting->wav_path).substr(44), expected);
  EXPECT_FALSE(fs::exists(chunk_root() / id));
  EXPECT_EQ(files_under(chunk_root()), 1u);
  EXPECT_EQ(files_under(chunk_root() / "meeting-that-is-gone" / "rejected"), 1u);
  EXPECT_TRUE(logged("the server refused 0.00s of audio for good"));
  // Nothing is delivered or finalized again at a later start.
  backend_->clear_requests();
  EXPECT_EQ(backlog_->deliver(handle()), 0u);
  EXPECT_TRUE(requests_ending("/process-audio/").empty());
}

// Damaged files an earlier run left: what they really hold is delivered in capture order, the
// originals wait in "damaged/" (nothing deleted), an empty chunk is never uploaded, and the
// meeting is finalized once.
TEST_F(StartupBacklogTest, DamagedBacklogIsSalvagedInOrderAndKept) {
  auto session = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_TRUE(session.ok());
  const std::string id = session.value();
  auto opened = app_lib::ChunkStore::open(handle().paths().data, id);
  ASSERT_TRUE(opened.ok());
  const fs::path dir = (*opened)->dir();
  auto chunk_bytes = [](std::uint64_t k, std::size_t n) {
    return app_lib::encode_persisted_chunk(app_lib::PersistedChunk{
        0, 1000 + k, std::vector<float>(n, static_cast<float>(k + 1) / 10.0f), k});
  };
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  write("a.bin", chunk_bytes(0, 1600));
  std::string count_flipped = chunk_bytes(1, 1600);
  count_flipped[13] = static_cast<char>(~count_flipped[13]);
  write("b.bin", count_flipped);
  write("c.bin", chunk_bytes(2, 1600).substr(0, 20 + 4 * 800 + 3));  // cut to an odd length
  write("empty.bin", "");
  write("silent.bin", chunk_bytes(3, 0));  // whole, but no audio
  {
    std::ofstream(dir / "huge.bin", std::ios::binary).put('x');
    fs::resize_file(dir / "huge.bin", 1ULL << 31);
  }
  std::string expected;
  for (const auto& [k, n] : {std::pair{0, 1600}, {1, 1600}, {2, 800}}) {
    expected += app_lib::samples_to_s16le(std::vector<float>(n, static_cast<float>(k + 1) / 10.0f));
  }
  // The cut file's missing tail is silence: what follows it keeps its time.
  expected += std::string(2 * 800, '\0');

  EXPECT_EQ(backlog_->deliver(handle()), 3u);
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->finalize_requests, 1);
  EXPECT_EQ(meeting->chunks, 3);
  EXPECT_EQ(read_bytes(meeting->wav_path).substr(44), expected);
  for (const auto& r : requests_ending("/stream-chunk/")) {
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_GT(r.parts[0].size, 0u);  // no upload without audio
  }
  for (const char* name : {"b.bin", "c.bin", "empty.bin", "huge.bin"}) {
    EXPECT_TRUE(fs::exists(dir / "damaged" / name)) << name;
  }
  EXPECT_EQ(files_under(dir), 4u);  // only the damaged originals
  EXPECT_TRUE(logged(dir.string() + "/b.bin failed its check (its sample count was damaged"));
  EXPECT_TRUE(logged("not kept 0.05 s"));
  // A later start-up leaves them be and sends nothing again.
  backend_->clear_requests();
  EXPECT_EQ(backlog_->deliver(handle()), 0u);
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(files_under(dir), 4u);
}

// A meeting whose every chunk file is past saving: nothing is sent, and it is finalized with what
// reached the back end before, once, instead of being left open.
TEST_F(StartupBacklogTest, AMeetingWhoseAudioIsAllDamagedIsFinalizedNotLeftOpen) {
  auto session = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_TRUE(session.ok());
  const std::string id = session.value();
  auto opened = app_lib::ChunkStore::open(handle().paths().data, id);
  ASSERT_TRUE(opened.ok());
  const fs::path dir = (*opened)->dir();
  std::ofstream(dir / "empty.bin", std::ios::binary) << "";
  std::ofstream(dir / "header.bin", std::ios::binary)
      << app_lib::encode_persisted_chunk(chunk(0)).substr(0, 12);

  backlog_->deliver(handle());
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_TRUE(meeting->processed);
  EXPECT_EQ(meeting->finalize_requests, 1);
  EXPECT_TRUE(requests_ending("/stream-chunk/").empty());
  EXPECT_TRUE(fs::exists(dir / "damaged" / "empty.bin"));
  // Finalized once: a later start-up asks nothing.
  backend_->clear_requests();
  backlog_->deliver(handle());
  EXPECT_TRUE(backend_->requests().empty());
}

}  // namespace
}  // namespace delivery_test
