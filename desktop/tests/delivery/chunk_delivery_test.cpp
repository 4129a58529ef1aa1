// The chunk sender, the failed-chunk queue and the retry passes against the development back
// end's scripted faults: what arrives is compared, as decoded PCM, with what was sent.
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "delivery_fixture.h"
#include "services/recording_service/pipeline_core.h"
#include "testing/eventually.h"

namespace delivery_test {
namespace {

using app_lib::AudioChunk;
using app_lib::ChunksDrained;
using app_lib::samples_to_s16le;
using dev_backend::ScriptedResponse;
using pellix_test::eventually;
constexpr const char* kChunkPath = "/api/meetings/*/stream-chunk/";

class ChunkDeliveryTest : public DeliveryTest {
 protected:
  // Starts the sender of the current generation on its own thread.
  void start_sender() {
    auto [chunk_tx, chunk_rx] =
        base::make_channel<AudioChunk>(app_lib::recording_service::kChunkChannelCapacity);
    auto [done_tx, done_rx] = base::make_channel<ChunksDrained>(1);
    chunk_tx_.emplace(std::move(chunk_tx));
    done_rx_.emplace(std::move(done_rx));
    sender_ = std::jthread([this, gen = generation(), rx = std::move(chunk_rx),
                            tx = std::move(done_tx)](std::stop_token stop) mutable {
      delivery_->run_chunk_sender(handle(), gen, std::move(rx), std::move(tx), stop);
    });
  }
  void send(int index, bool is_final = false) {
    ASSERT_EQ(chunk_tx_->send(AudioChunk{numbered_chunk(index), is_final, {}, 0, {}}),
              base::SendStatus::ok);
  }
  // Closes the chunk channel (the pipeline ended) and waits for the completion item.
  bool finish() {
    chunk_tx_.reset();
    const auto got = done_rx_->recv_for(30s);
    sender_.join();
    return got.ok();
  }
  std::string pcm_of(std::initializer_list<int> indices) {
    std::string out;
    for (int i : indices) out += samples_to_s16le(numbered_chunk(i));
    return out;
  }
  std::size_t chunks_queued() { return count_logged("Added failed chunk to retry queue"); }
  std::size_t files_rejected() const {
    const auto store = state_->read()->chunk_store;
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(store->dir() / "rejected", ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->path().extension() == ".bin";
    }
    return n;
  }
  // Queued entries that hold their samples in memory.
  std::size_t held_in_memory() const {
    std::size_t n = 0;
    for (const auto& c : state_->read()->failed_chunk_queue) n += c.samples.empty() ? 0 : 1;
    return n;
  }

  std::optional<base::Sender<AudioChunk>> chunk_tx_;
  std::optional<base::Receiver<ChunksDrained>> done_rx_;
  std::jthread sender_;
};

TEST_F(ChunkDeliveryTest, FailureClassesDecideWhatIsKept) {
  const std::string id = open_session();
  // The answers of the stream-chunk requests, in the order they are made.
  const auto pass = ScriptedResponse::pass(0ms);
  const auto status = [](int code) { return ScriptedResponse::respond(code, "{}"); };
  std::vector<ScriptedResponse> answers = {status(503), pass,  // 1: 503 then 200, delivered
                                           status(404)};       // 2: dropped at once
  for (int i = 0; i < 4; ++i) answers.push_back(status(501));  // 3: dropped after four attempts
  for (int i = 0; i < 4; ++i) answers.push_back(status(429));  // 4: kept
  answers.push_back(pass);                                     // 4 by the pass; 5 as it comes
  for (auto& a : answers) backend_->script(kChunkPath, a);

  start_sender();
  for (int i = 1; i <= 5; ++i) send(i, i == 5);
  ASSERT_TRUE(finish());
  EXPECT_EQ(received_pcm(id), pcm_of({1, 4, 5}));
  EXPECT_TRUE(logged("Client error (4xx) encountered, not retrying this chunk"));
  EXPECT_TRUE(logged("Server error indicates chunk should not be retried"));
  // The two refused chunks are kept aside, not deleted, and counted.
  EXPECT_EQ(files_rejected(), 2u);
  EXPECT_EQ(state_->read()->refused_chunks, 2u);
  EXPECT_DOUBLE_EQ(state_->read()->refused_seconds, 2 * 64 / 16000.0);
  EXPECT_EQ(count_logged("[FAILED CHUNKS] The server refused 0.00s of audio for good"), 2u);
  EXPECT_TRUE(logged("[CHUNK SENDER] Received chunk to send: 64 samples (0.00s) [FINAL]"));
  EXPECT_TRUE(logged("[CHUNK SENDER] Final chunk processed"));
  EXPECT_TRUE(logged("[CHUNK SENDER] Background chunk sender task ended"));
  EXPECT_EQ(queue_length(), 0u);
  EXPECT_EQ(files_in_store(), 0u);
  EXPECT_FALSE(state_->read()->delivery_stall.has_value());
}

// One answer never stalls the meeting: any 2xx delivers (a long body is cut off unread), a
// chunk refused the same way in three passes (a redirect, a 413) is set aside and the rest goes
// on; each refusal is named in the state while it lasts.
TEST_F(ChunkDeliveryTest, AnswersThatRepeatNeverHoldTheMeeting) {
  const std::string id = open_session();
  using app_lib::DeliveryStall;
  const auto redirect = [] {
    return ScriptedResponse::respond(307, "").with_header("Location", "/elsewhere/");
  };
  // 1: accepted with 6 MiB of body; 2: redirected in every pass; 3: 413 in every pass.
  backend_->script(kChunkPath, ScriptedResponse::respond(200, std::string(6u << 20, 'x'),
                                                         "application/octet-stream"));
  for (int i = 0; i < 3; ++i) backend_->script(kChunkPath, redirect());
  for (int i = 0; i < 3; ++i) backend_->script(kChunkPath, ScriptedResponse::respond(413, "{}"));
  // Everything after: stored as the back end does.
  start_sender();
  send(1);
  send(2);
  ASSERT_TRUE(
      eventually([&] { return state_->read()->delivery_stall == DeliveryStall::refused; }, 20s))
      << log_text();
  for (int i = 3; i <= 6; ++i) send(i, i == 6);
  ASSERT_TRUE(finish());

  EXPECT_EQ(received_pcm(id), pcm_of({4, 5, 6}));  // chunk 1 was accepted, not stored, there
  EXPECT_EQ(files_rejected(), 2u);
  EXPECT_EQ(state_->read()->refused_chunks, 2u);
  EXPECT_EQ(count_logged("The server refused the chunk with the same answer in 3 passes"), 2u);
  // Each upload answered once per pass: 1 once, 2 and 3 three times each, 4 to 6 once.
  EXPECT_EQ(requests_ending("/stream-chunk/").size(), 1u + 3u + 3u + 3u);
  EXPECT_EQ(queue_length(), 0u);
  EXPECT_EQ(files_in_store(), 0u);
  EXPECT_FALSE(state_->read()->delivery_stall.has_value());
}

// From chunk 3 on the service refuses the sign-in: the state says so, the audio waits on disk,
// and once the sign-in is good again everything goes in capture order.
TEST_F(ChunkDeliveryTest, ASignInRefusedFromChunkNKeepsTheAudioForANewOne) {
  const std::string id = open_session();
  start_sender();
  send(1);
  send(2);
  ASSERT_TRUE(eventually([&] { return received_pcm(id) == pcm_of({1, 2}); }, 20s)) << log_text();
  backend_->set_override(kChunkPath, ScriptedResponse::respond(401, R"({"detail":"expired"})"));
  send(3);
  send(4);
  ASSERT_TRUE(eventually(
      [&] {
        const auto s = state_->read();
        return s->delivery_stall == app_lib::DeliveryStall::sign_in &&
               s->failed_chunk_queue.size() == 2;
      },
      20s))
      << log_text();
  EXPECT_EQ(files_in_store(), 2u);
  EXPECT_EQ(state_->read()->refused_chunks, 0u);  // nothing given up
  // One request per chunk and pass: a refused sign-in is not asked again at once.
  EXPECT_LE(requests_ending("/stream-chunk/").size(), 2u + 3u);

  backend_->clear_scripts();
  send(5, true);
  ASSERT_TRUE(finish());
  EXPECT_EQ(received_pcm(id), pcm_of({1, 2, 3, 4, 5}));
  EXPECT_EQ(files_in_store(), 0u);
  EXPECT_FALSE(state_->read()->delivery_stall.has_value());
}

TEST_F(ChunkDeliveryTest, OutageLongerThanEightChunksThenRecovery) {
  const std::string id = open_session();
  backend_->set_override(kChunkPath, ScriptedResponse::respond(503, "{}"));
  start_sender();
  for (int i = 1; i <= 12; ++i) send(i);
  ASSERT_TRUE(eventually([&] { return chunks_queued() == 12; }, 20s)) << log_text();
  EXPECT_EQ(files_in_store(), 12u);  // every chunk is on disk
  EXPECT_EQ(queue_length(), 12u);
  EXPECT_EQ(held_in_memory(), 0u);  // and none is also held in memory
  EXPECT_TRUE(received_pcm(id).empty());

  backend_->clear_scripts();
  send(13);
  ASSERT_TRUE(finish());
  // Every sample once, in capture order.
  EXPECT_EQ(received_pcm(id), pcm_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(queue_length(), 0u);
  EXPECT_EQ(files_in_store(), 0u);
}

TEST_F(ChunkDeliveryTest, HangsAndResetsAreRetriedUntilDelivered) {
  // Only the scripted hangs may reach the time-out: an answered upload that a loaded machine
  // makes late must not, or a chunk left after the final pass stays on disk and never arrives.
  auto timeouts = quick_timeouts();
  timeouts.send_chunk = 1500ms;
  make_services(timeouts);
  const std::string id = open_session();
  // Chunk 1 meets four hangs past the time-out, then (in the pass before chunk 2) four
  // resets: it waits in the backlog and is sent; nothing arrives twice.
  for (int i = 0; i < 4; ++i) backend_->script(kChunkPath, ScriptedResponse::hang());
  for (int i = 0; i < 4; ++i) backend_->script(kChunkPath, ScriptedResponse::reset());
  start_sender();
  send(1);
  send(2);
  send(3);
  ASSERT_TRUE(finish());
  backend_->release_hangs();
  EXPECT_EQ(received_pcm(id), pcm_of({1, 2, 3}));
  // A loaded machine may add a time-out of its own to the scripted hangs; what counts is that
  // every hang was retried and everything arrived once.
  EXPECT_GE(count_logged("Attempt 4 failed: Request failed: operation timed out (timeout)"), 1u);
}

TEST_F(ChunkDeliveryTest, QueuedChunksWaitOnDiskAndOnlyUnwrittenOnesInMemory) {
  open_session();
  const auto gen = generation();
  for (int i = 0; i < 9; ++i) delivery_->queue_failed_chunk(gen, numbered_chunk(i));
  EXPECT_EQ(queue_length(), 9u);
  EXPECT_EQ(files_in_store(), 9u);
  EXPECT_EQ(held_in_memory(), 0u);
  {
    // Numbered in order, each file carrying its number.
    const auto state = state_->read();
    for (std::size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(state->failed_chunk_queue[i].sequence, i);
      EXPECT_EQ(app_lib::read_chunk_file(*state->failed_chunk_queue[i].file_path)->sequence, i);
    }
  }

  // A chunk that cannot be written stays in memory, and the failure is logged with its reason.
  const auto dir = state_->read()->chunk_store->dir();
  fs::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  delivery_->queue_failed_chunk(gen, numbered_chunk(9));
  EXPECT_EQ(queue_length(), 10u);
  EXPECT_FALSE(state_->read()->failed_chunk_queue.back().file_path);
  EXPECT_EQ(held_in_memory(), 1u);
  EXPECT_TRUE(logged("[FAILED CHUNKS] Could not write chunk 9 (0.00s) to disk: Not a directory"))
      << log_text();

  // Without a store every chunk stays in memory.
  {
    auto state = state_->write();
    state->chunk_store.reset();
    state->failed_chunk_queue.clear();
  }
  for (int i = 0; i < 20; ++i) delivery_->queue_failed_chunk(gen, numbered_chunk(i));
  EXPECT_EQ(queue_length(), 20u);
  EXPECT_EQ(held_in_memory(), 20u);
}

TEST_F(ChunkDeliveryTest, OnePassTakesEveryFileOnDiskOldestFirst) {
  const std::string id = open_session();
  const auto gen = generation();
  const auto store = state_->read()->chunk_store;
  // Twelve files left on disk, written newest first.
  for (int i = 12; i >= 1; --i) {
    ASSERT_TRUE(
        app_lib::write_chunk_file(*store, app_lib::new_chunk_id(),
                                  {0, static_cast<std::uint64_t>(1000 + i), numbered_chunk(i), {}})
            .ok());
  }
  EXPECT_EQ(delivery_->hydrate_failed_chunks(gen), 12u);
  EXPECT_EQ(queue_length(), 12u);
  EXPECT_EQ(held_in_memory(), 0u);
  EXPECT_TRUE(logged("Hydrating 12 failed chunks from disk"));
  // A second look finds nothing new: no file is held twice.
  EXPECT_EQ(delivery_->hydrate_failed_chunks(gen), 0u);
  EXPECT_EQ(queue_length(), 12u);
  // One more file appears on disk (an earlier write); the single pass takes it too, in order.
  ASSERT_TRUE(
      app_lib::write_chunk_file(*store, app_lib::new_chunk_id(), {0, 1000, numbered_chunk(0), {}})
          .ok());
  const auto outcome = delivery_->retry_failed_chunks(handle(), gen, 0);
  EXPECT_EQ(outcome.sent, 13u);
  EXPECT_EQ(received_pcm(id), pcm_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(files_in_store(), 0u);
  EXPECT_EQ(queue_length(), 0u);
}

TEST_F(ChunkDeliveryTest, ChunksInFlightAreLeftToTheSenderAndOrderIsKept) {
  const std::string id = open_session();
  const auto gen = generation();
  AudioChunk first{numbered_chunk(1), false, {}, 0, {}};
  AudioChunk second{numbered_chunk(2), false, {}, 0, {}};
  AudioChunk third{numbered_chunk(3), false, {}, 0, {}};
  delivery_->write_ahead(gen, first);
  delivery_->write_ahead(gen, second);
  delivery_->write_ahead(gen, third);
  ASSERT_TRUE(first.file_path && second.file_path && third.file_path);
  EXPECT_EQ(files_in_store(), 3u);
  // The third was kept under back-pressure before the first came back from a failed upload:
  // the queue holds them in capture order.
  delivery_->keep_chunk(gen, std::move(third));
  delivery_->keep_chunk(gen, std::move(first));
  {
    const auto state = state_->read();
    ASSERT_EQ(state->failed_chunk_queue.size(), 2u);
    EXPECT_EQ(state->failed_chunk_queue[0].sequence, 0u);
    EXPECT_EQ(state->failed_chunk_queue[1].sequence, 2u);
  }
  // The second is still in the sender's hands: a pass leaves its file alone.
  delivery_->retry_failed_chunks(handle(), gen, 0);
  EXPECT_EQ(received_pcm(id), pcm_of({1, 3}));
  EXPECT_EQ(files_in_store(), 1u);
  delivery_->keep_chunk(gen, std::move(second));
  delivery_->retry_failed_chunks(handle(), gen, 0);
  EXPECT_EQ(received_pcm(id), pcm_of({1, 3, 2}));
  EXPECT_EQ(files_in_store(), 0u);
}

TEST_F(ChunkDeliveryTest, AnAnswerLostAfterTheChunkWasStoredDoesNotDoubleIt) {
  const std::string id = open_session();
  // The back end stores chunk 1, then the connection resets before its answer.
  backend_->script(kChunkPath, ScriptedResponse::store_then_reset());
  start_sender();
  send(1);
  send(2);
  ASSERT_TRUE(finish());
  EXPECT_EQ(received_pcm(id), pcm_of({1, 2}));
  const auto meeting = backend_->meeting(id);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->chunks, 2);
  EXPECT_EQ(meeting->repeated_chunks, 1);
  // Every upload named its meeting and its number.
  std::set<std::string> keys;
  for (const auto& r : requests_ending("/stream-chunk/")) {
    for (const auto& [name, value] : r.headers) {
      if (name == "Idempotency-Key") keys.insert(value);
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{id + ":0", id + ":1"}));
}

TEST_F(ChunkDeliveryTest, PassesOfOneRecordingNeverOverlap) {
  const std::string id = open_session();
  const auto gen = generation();
  for (int i = 1; i <= 4; ++i) delivery_->queue_failed_chunk(gen, numbered_chunk(i));
  backend_->set_override(kChunkPath, ScriptedResponse::pass(40ms));
  auto first = std::async(std::launch::async,
                          [&] { return delivery_->retry_failed_chunks(handle(), gen, 3); });
  auto second = std::async(std::launch::async,
                           [&] { return delivery_->retry_failed_chunks(handle(), gen, 3); });
  EXPECT_EQ(first.get().sent + second.get().sent, 4u);
  EXPECT_EQ(requests_ending("/stream-chunk/").size(), 4u);
  EXPECT_EQ(received_pcm(id), pcm_of({1, 2, 3, 4}));
}

TEST_F(ChunkDeliveryTest, StaleGenerationsTouchNothing) {
  const std::string id = open_session();
  const auto old_gen = generation();
  delivery_->queue_failed_chunk(old_gen, numbered_chunk(1));
  ++state_->write()->generation;  // the recording was cleaned up; a new one began
  const auto new_gen = generation();

  delivery_->queue_failed_chunk(old_gen, numbered_chunk(2));
  EXPECT_EQ(queue_length(), 1u);
  const auto outcome = delivery_->retry_failed_chunks(handle(), old_gen, 3);
  EXPECT_FALSE(outcome.ran);
  EXPECT_EQ(queue_length(), 1u);
  EXPECT_TRUE(requests_ending("/stream-chunk/").empty());

  // A sender of the old recording drops what still reaches it and uploads nothing.
  auto [tx, rx] = base::make_channel<AudioChunk>(4);
  auto [done_tx, done_rx] = base::make_channel<ChunksDrained>(1);
  ASSERT_EQ(tx.send(AudioChunk{numbered_chunk(3), true, {}, 0, {}}), base::SendStatus::ok);
  tx.close();
  delivery_->run_chunk_sender(handle(), old_gen, std::move(rx), std::move(done_tx));
  EXPECT_TRUE(done_rx.try_recv().ok());
  EXPECT_TRUE(requests_ending("/stream-chunk/").empty());
  EXPECT_TRUE(logged("[CHUNK SENDER] Recording ended — dropping chunk (64 samples)"));

  delivery_->retry_failed_chunks(handle(), new_gen, 0);
  EXPECT_EQ(received_pcm(id), pcm_of({1}));
}

TEST_F(ChunkDeliveryTest, LateSessionOpensTheStoreAndKeepsEveryChunk) {
  {
    auto state = state_->write();
    state->is_recording = true;
    state->session_retry_needed = true;
  }
  std::promise<nlohmann::json> announced;
  ASSERT_TRUE(handle()
                  .listen("transcription-session-started",
                          [&](const nlohmann::json& payload) { announced.set_value(payload); })
                  .ok());
  for (int i = 0; i < 4; ++i)
    backend_->script("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));

  // Without a session a pass keeps its chunks.
  delivery_->queue_failed_chunk(generation(), numbered_chunk(0));
  EXPECT_FALSE(delivery_->retry_failed_chunks(handle(), generation(), 0).ran);
  EXPECT_EQ(queue_length(), 1u);

  start_sender();
  send(1);  // the session retry fails: kept in memory (there is no store yet)
  ASSERT_TRUE(eventually([&] { return queue_length() == 2; }, 20s));
  EXPECT_EQ(state_->read()->session_retry_attempts, 1u);
  EXPECT_NE(state_->read()->last_session_error->find("500 Internal Server Error"),
            std::string::npos);
  send(2);  // the retry succeeds: the store opens, the backlog goes first
  ASSERT_TRUE(finish());

  const auto state = state_->snapshot();
  ASSERT_TRUE(state.transcription_id);
  EXPECT_FALSE(state.session_retry_needed);
  EXPECT_FALSE(state.last_session_error);
  ASSERT_TRUE(state.chunk_store);
  EXPECT_EQ(state.chunk_store->dir(),
            handle().paths().data / "failed_chunks" / *state.transcription_id);
  EXPECT_TRUE(logged(
      "[FAILED CHUNKS] Chunk store opened for the late session; 2 chunk(s) written to disk"));
  EXPECT_EQ(received_pcm(*state.transcription_id), pcm_of({0, 1, 2}));
  auto payload = announced.get_future();
  ASSERT_EQ(payload.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(payload.get(), (nlohmann::json{{"transcription_id", *state.transcription_id}}));
}

// Without a session the chunks wait on disk in the recording's pending store; the late
// session's meeting adopts that store, and every chunk arrives once and in order, also those
// written ahead before the adoption and still in the channel.
TEST_F(ChunkDeliveryTest, LateSessionAdoptsThePendingStore) {
  auto pending = app_lib::ChunkStore::open_pending(handle().paths().data);
  ASSERT_TRUE(pending.ok());
  const fs::path pending_dir = (*pending)->dir();
  {
    auto state = state_->write();
    state->is_recording = true;
    state->session_retry_needed = true;
    state->chunk_store = *pending;
  }
  for (int i = 0; i < 4; ++i)  // one session retry, with the client's own attempts
    backend_->script("/api/meetings/start-stream/", ScriptedResponse::respond(500, "{}"));
  const auto gen = generation();
  delivery_->queue_failed_chunk(gen, numbered_chunk(0));
  auto cut = [&](int index) {
    AudioChunk chunk{numbered_chunk(index), false, {}, 0, {}};
    delivery_->write_ahead(gen, chunk);
    EXPECT_EQ(chunk.file_path->parent_path(), pending_dir);
    return chunk;
  };
  start_sender();
  ASSERT_EQ(chunk_tx_->send(cut(1)), base::SendStatus::ok);  // the session retry fails
  ASSERT_TRUE(eventually([&] { return queue_length() == 2; }, 20s));
  delivery_->journal(gen, numbered_chunk(9), true);
  EXPECT_EQ(files_in_store(), 2u);
  EXPECT_EQ(held_in_memory(), 0u);
  EXPECT_TRUE(fs::exists(pending_dir / "streaming.journal"));
  EXPECT_TRUE(backend_->meetings().empty());

  // Both written to the pending store; the session opens while the second waits in the channel.
  ASSERT_EQ(chunk_tx_->send(cut(2)), base::SendStatus::ok);
  ASSERT_EQ(chunk_tx_->send(cut(3)), base::SendStatus::ok);
  ASSERT_TRUE(finish());

  const auto state = state_->snapshot();
  ASSERT_TRUE(state.transcription_id);
  const fs::path meeting_dir = handle().paths().data / "failed_chunks" / *state.transcription_id;
  ASSERT_TRUE(state.chunk_store);
  EXPECT_EQ(state.chunk_store->dir(), meeting_dir);
  EXPECT_FALSE(fs::exists(pending_dir));
  EXPECT_TRUE(fs::exists(meeting_dir / "streaming.journal"));
  EXPECT_EQ(files_in_store(), 0u);
  EXPECT_EQ(received_pcm(*state.transcription_id), pcm_of({0, 1, 2, 3}));
  const auto meeting = backend_->meeting(*state.transcription_id);
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->chunks, 4);
  EXPECT_EQ(meeting->repeated_chunks, 0);
  EXPECT_TRUE(logged("adopted the chunk store of the recording"));
}

TEST_F(ChunkDeliveryTest, DiscardDropsLaterChunksAndSkipsTheFinalPass) {
  const std::string id = open_session();
  delivery_->queue_failed_chunk(generation(), numbered_chunk(1));
  state_->write()->session_discarded = true;
  start_sender();
  send(2, true);
  ASSERT_TRUE(finish());
  EXPECT_TRUE(requests_ending("/stream-chunk/").empty());
  EXPECT_TRUE(logged("[CHUNK SENDER] Session discarded — dropping chunk (64 samples)"));
  EXPECT_TRUE(logged("[CHUNK SENDER] Session discarded — skipping final retry pass"));
  EXPECT_TRUE(logged("[CHUNK SENDER] Final retry pass complete — signaling pipeline completion"));
}

TEST_F(ChunkDeliveryTest, GoneCompletionReceiverIsLogged) {
  open_session();
  start_sender();
  done_rx_.reset();
  chunk_tx_.reset();
  sender_.join();
  EXPECT_TRUE(logged("[CHUNK SENDER] Failed to signal completion: channel closed"));
  EXPECT_TRUE(logged("[CHUNK SENDER] Background chunk sender task ended"));
}

TEST_F(ChunkDeliveryTest, AStopEndsASenderThatWaitsForItsFirstChunk) {
  open_session();
  start_sender();
  sender_.request_stop();  // the sender waits on the channel without a timed wake-up
  EXPECT_TRUE(done_rx_->recv_for(30s).ok());
  sender_.join();
  EXPECT_TRUE(logged("[CHUNK SENDER] Background chunk sender task ended")) << log_text();
}

TEST_F(ChunkDeliveryTest, StopKeepsWhatIsLeftOnDisk) {
  const std::string id = open_session();
  backend_->set_override(kChunkPath, ScriptedResponse::hang());
  start_sender();
  send(1);
  ASSERT_TRUE(eventually([&] { return requests_ending("/stream-chunk/").size() == 1; }, 20s));
  send(2);
  send(3);
  sender_.request_stop();
  backend_->release_hangs();
  const auto got = done_rx_->recv_for(30s);
  EXPECT_TRUE(got.ok());
  sender_.join();
  EXPECT_EQ(files_in_store(), 3u);  // none sent, none lost
  EXPECT_TRUE(received_pcm(id).empty());
}

TEST_F(ChunkDeliveryTest, RetryAfterHoldsTheChunksNextAttemptBack) {
  const std::string id = open_session();
  // Chunk 1's upload ends on a 503 asking for a second: the final pass waits it out, then
  // delivers the chunk.
  for (int i = 0; i < 3; ++i) backend_->script(kChunkPath, ScriptedResponse::respond(503, "{}"));
  backend_->script(kChunkPath,
                   ScriptedResponse::respond(503, "{}").with_header("Retry-After", "1"));
  start_sender();
  send(1);
  ASSERT_TRUE(finish());
  EXPECT_TRUE(logged("The server asked for 1000ms before the next upload; waiting")) << log_text();
  EXPECT_EQ(received_pcm(id), pcm_of({1}));
  EXPECT_EQ(files_in_store(), 0u);

  // An hour asked holds the next pass back a minute at most; stopping ends the wait and keeps
  // both chunks on disk, unsent.
  backend_->clear_requests();
  for (int i = 0; i < 3; ++i) backend_->script(kChunkPath, ScriptedResponse::respond(429, "{}"));
  backend_->script(kChunkPath,
                   ScriptedResponse::respond(429, "{}").with_header("Retry-After", "3600"));
  start_sender();
  send(2);
  send(3);
  ASSERT_TRUE(eventually(
      [&] { return logged("The server asked for 60000ms before the next upload"); }, 20s))
      << log_text();
  sender_.request_stop();
  EXPECT_TRUE(done_rx_->recv_for(30s).ok());
  sender_.join();
  EXPECT_EQ(requests_ending("/stream-chunk/").size(),
            4u);  // chunk 2's four attempts, nothing after
  EXPECT_EQ(files_in_store(), 2u);
  EXPECT_EQ(received_pcm(id), pcm_of({1}));
}

// A chunk file read back short or empty (a disk that dropped writes): what is missing is counted
// as lost, a cut tail becomes silence so that what follows keeps its time, and the meeting owes
// its finalize even when nothing of it is left to deliver.
TEST_F(ChunkDeliveryTest, AudioLostOnDiskIsCountedAndACutTailKeepsItsTime) {
  const std::string id = open_session();
  const std::size_t two_seconds = 2 * 16000;
  struct Case {
    const char* name;
    double keep_fraction;  // of the file's bytes
    bool delivered;
  };
  const Case cases[] = {{"cut short", 0.6, true}, {"read back empty", 0.0, false}};
  int index = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->clear_requests();
    const double lost_before = state_->read()->lost_seconds;
    const std::string before = received_pcm(id);
    AudioChunk chunk{numbered_chunk(index, two_seconds), false, {}, 0, {}};
    delivery_->write_ahead(generation(), chunk);
    ASSERT_TRUE(chunk.file_path);
    const auto bytes = fs::file_size(*chunk.file_path);
    fs::resize_file(*chunk.file_path, static_cast<std::uintmax_t>(bytes * c.keep_fraction));
    start_sender();
    ASSERT_EQ(chunk_tx_->send(std::move(chunk)), base::SendStatus::ok);
    ASSERT_TRUE(finish());

    const double lost = state_->read()->lost_seconds - lost_before;
    EXPECT_GT(lost, 0.0);
    EXPECT_LE(lost, 2.0);
    EXPECT_TRUE(logged("s of audio of ")) << log_text();
    EXPECT_TRUE(app_lib::has_finalize_mark(*state_->read()->chunk_store));
    const std::string got = received_pcm(id).substr(before.size());
    if (c.delivered) {
      // The whole chunk's length: the missing tail is silence, what was kept is the audio.
      ASSERT_EQ(got.size(), two_seconds * 2);
      const std::string original = samples_to_s16le(numbered_chunk(index, two_seconds));
      const auto kept = static_cast<std::size_t>(std::llround((2.0 - lost) * 16000)) * 2;
      EXPECT_EQ(got.substr(0, kept), original.substr(0, kept));
      EXPECT_EQ(got.substr(kept), std::string(got.size() - kept, '\0'));
    } else {
      EXPECT_TRUE(got.empty());  // no upload without audio
      EXPECT_DOUBLE_EQ(lost, 2.0);
    }
    ++index;
  }
}

// A journal that cannot be restarted at a cut is removed, so that its audio (now the cut
// chunk's, held in memory on a full disk) never comes back after a crash under that chunk's
// key; the failed writes are in the state at once.
TEST_F(ChunkDeliveryTest, AJournalThatCannotBeRestartedIsNeverRecoveredUnderAUsedKey) {
  open_session();
  const auto store = state_->read()->chunk_store;
  const auto gen = generation();
  ASSERT_TRUE(delivery_->journal(gen, numbered_chunk(1, 16000), true));
  ASSERT_TRUE(fs::exists(store->dir() / std::string(app_lib::kJournalFile)));
  EXPECT_FALSE(state_->read()->disk_write_failed);

  // The disk fills: no write of more than a few bytes goes through.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  const rlimit full{512, limit.rlim_max};
  setrlimit(RLIMIT_FSIZE, &full);
  AudioChunk cut{numbered_chunk(2, 32000), false, {}, 0, {}};
  delivery_->write_ahead(gen, cut);
  const bool restarted = delivery_->journal(gen, numbered_chunk(3, 8000), true);
  setrlimit(RLIMIT_FSIZE, &limit);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(cut.file_path);  // held in memory only
  EXPECT_EQ(cut.sequence, 0u);
  EXPECT_FALSE(restarted);
  EXPECT_TRUE(state_->read()->disk_write_failed);
  EXPECT_FALSE(fs::exists(store->dir() / std::string(app_lib::kJournalFile)));
  // After a crash here the next start finds nothing to send again as chunk 0.
  EXPECT_EQ(app_lib::recover_journal(*store), 0u);
  EXPECT_TRUE(app_lib::list_chunk_files(*store).empty());
  // The next write that succeeds clears the warning.
  EXPECT_TRUE(delivery_->journal(gen, numbered_chunk(3, 8000), true));
  EXPECT_FALSE(state_->read()->disk_write_failed);
}

}  // namespace
}  // namespace delivery_test
