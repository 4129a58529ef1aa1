// Tests of the meetings the pages list and open: list and detail, the status from recording to
// completed with a given transcript, the upload, and the store that a restart reads back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

using json = nlohmann::json;

// A 16 kHz mono 16-bit WAV of `samples` silent samples.
std::string wav_bytes(std::uint32_t samples) {
  // The RIFF size field stays as four underscores, so a reader has to take the length from the
  // data chunk. The finished header is 44 bytes long.
  std::string out = "RIFF____WAVEfmt ";
  // WAV numbers are little-endian, lowest byte first: 16000 is 0x3E80 and is written as 80 3E 00
  // 00.
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto put16 = [&](std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  };
  // The format chunk is 16 bytes long and says PCM (1), one channel, 16000 samples a second, 32000
  // bytes a second, 2 bytes per sample frame and 16 bits per sample. The byte rate is 16000 * 2,
  // so it must change along with the sample rate or width.
  put32(16);
  put16(1);
  put16(1);
  put32(16000);
  put32(32000);
  put16(2);
  put16(16);
  out += "data";
  // The product is computed in 32 bits, so samples must stay below 2^31. For 48000 samples it is
  // 96000 bytes.
  put32(samples * 2);
  out += std::string(samples * 2, '\0');
  return out;
}

// Each test drives a real back end over HTTP and, where a step has no public route, calls its
// methods directly. The data directory outlives the back end object within a test, which is what
// makes restart() meaningful.
class MeetingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("meetings-api-test-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would otherwise be read back as
    // existing meetings.
    std::filesystem::remove_all(dir_);
    start();
  }
  void TearDown() override {
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void start() {
    DevBackendOptions options;
    options.data_dir = dir_;
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }
  void restart() {
    // The old back end must be gone first: start() builds the new one before the assignment would
    // destroy the old, and both would then use the same directory.
    backend_.reset();
    start();
  }

  // Made anew for each request, so it picks up the current port_ after a restart.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Token pellix-dev-token"}}; }
  // Returns the new meeting's id, or an empty string if no answer came or the field is absent.
  std::string start_meeting() {
    auto res = client().Post("/api/meetings/start-stream/", auth(),
                             R"({"stream_source":"desktop_recording"})", "application/json");
    EXPECT_TRUE(res && res->status == 201);
    return res ? json::parse(res->body).value("transcription_id", "") : "";
  }
  // Builds the multipart body by hand: each delimiter is the boundary with two dashes in front,
  // and the last one has two more behind it. Returns the HTTP status, or -1 when no answer came.
  // At 32000 bytes a second, the byte count sets the length of the chunk.
  int send_chunk(const std::string& id, std::size_t bytes) {
    const std::string boundary = "----meetings-test";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"audio\"; "
                             "filename=\"chunk.pcm\"\r\nContent-Type: "
                             "application/octet-stream\r\n\r\n" +
                             std::string(bytes, '\0') + "\r\n--" + boundary + "--\r\n";
    auto res = client().Patch("/api/meetings/" + id + "/stream-chunk/", auth(), body,
                              "multipart/form-data; boundary=" + boundary);
    return res ? res->status : -1;
  }
  json get(const std::string& path) {
    auto res = client().Get(path, auth());
    EXPECT_TRUE(res && res->status == 200) << path << " " << (res ? res->body : "no answer");
    return res ? json::parse(res->body) : json();
  }
  // The field name can be overridden so that a test can send a file under a name the back end does
  // not expect.
  httplib::Result upload(const std::string& content, const std::string& filename,
                         const std::string& type, const std::string& field = "audio_file") {
    httplib::MultipartFormDataItems items = {{field, content, filename, type}};
    return client().Post("/api/meetings/upload-audio/", auth(), items);
  }

  std::filesystem::path dir_;
  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
};

TEST_F(MeetingsApiTest, ARecordingGoesFromPendingToCompletedWithTheTranscriptGivenToIt) {
  const auto id = start_meeting();
  ASSERT_EQ(send_chunk(id, 32000), 200);  // one second
  auto one = get("/api/meetings/" + id + "/");
  EXPECT_EQ(one["source"], "desktop_recording");
  EXPECT_EQ(one["audio_file_transcription_status"], "pending");
  // 32000 bytes / (16000 samples * 2 bytes) = 1.0 second.
  EXPECT_DOUBLE_EQ(one["duration_seconds"].get<double>(), 1.0);
  EXPECT_EQ(one["transcript"], nullptr);
  EXPECT_EQ(one["general_access"], "restricted");

  ASSERT_TRUE(backend_->set_transcript(id, "Alice: hello"));
  // A transcript is shown only once processing is over.
  EXPECT_EQ(get("/api/meetings/" + id + "/")["transcript"], nullptr);
  EXPECT_FALSE(backend_->complete_processing(id)) << "not finalized yet";

  // This asserts only that an answer came; the status read next proves that the meeting moved on
  // to processing.
  ASSERT_TRUE(
      client().Patch("/api/meetings/" + id + "/process-audio/", auth(), "{}", "application/json"));
  EXPECT_EQ(get("/api/meetings/" + id + "/status/")["audio_file_transcription_status"],
            "processing");
  // The control route is called without an Authorization header and still answers 200.
  httplib::Client control("127.0.0.1", port_);
  auto done = control.Post("/__control/meetings/" + id + "/complete", "", "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  one = get("/api/meetings/" + id + "/");
  EXPECT_EQ(one["audio_file_transcription_status"], "completed");
  EXPECT_EQ(one["transcript"], "Alice: hello");
  EXPECT_EQ(one["has_transcript"], true);

  // Without a transcript a completed meeting says it has none.
  const auto bare = start_meeting();
  // Finalizes the meeting without the process-audio request; complete_processing would return
  // false without this step.
  backend_->finalize_elsewhere(bare);
  ASSERT_TRUE(backend_->complete_processing(bare));
  EXPECT_EQ(get("/api/meetings/" + bare + "/")["has_transcript"], false);
}

TEST_F(MeetingsApiTest, TheListIsNewestFirstAndAnsweredOnlyToTheUser) {
  const auto first = start_meeting();
  // Creation times are in milliseconds: make the second one later.
  const auto mark = std::chrono::system_clock::now();
  while (std::chrono::system_clock::now() - mark < std::chrono::milliseconds(3)) {
  }
  const auto second = start_meeting();
  const auto list = get("/api/meetings/")["results"];
  // The size must be certain before list[1] is read, since indexing a const json array past its
  // end is undefined.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);
  EXPECT_EQ(list[1]["id"], first);
  EXPECT_FALSE(list[0].contains("transcript"));

  // The get() helper expects 200, so refusals are requested through the client directly.
  auto anonymous = client().Get("/api/meetings/");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  auto unknown = client().Get("/api/meetings/nope/", auth());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(MeetingsApiTest, AnUploadBecomesAProcessingMeetingNamedAfterItsFile) {
  auto res = upload(wav_bytes(16000 * 3), "Team call.wav", "audio/wav");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  const auto made = json::parse(res->body);
  EXPECT_EQ(made["title"], "Team call");
  EXPECT_EQ(made["source"], "upload");
  EXPECT_EQ(made["audio_file_transcription_status"], "processing");
  // 48000 samples at 16000 a second are 3.0 seconds.
  EXPECT_DOUBLE_EQ(made["duration_seconds"].get<double>(), 3.0);
  const auto stored = dir_ / (made["id"].get<std::string>() + ".wav");
  // The stored file has the same size as the upload: 44 header bytes + 96000 data bytes = 96044.
  EXPECT_EQ(std::filesystem::file_size(stored), wav_bytes(16000 * 3).size());
  EXPECT_EQ(get("/api/meetings/")["results"][0]["id"], made["id"]);

  // An mp3 has no length the back end can read; its name never names the stored file.
  res = upload("ID3 not really mp3", "../../evil.mp3", "audio/mpeg");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201);
  const auto mp3 = json::parse(res->body);
  // The title drops both the directory parts and the extension of the sent name.
  EXPECT_EQ(mp3["title"], "evil");
  EXPECT_EQ(mp3["duration_seconds"], nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / (mp3["id"].get<std::string>() + ".mp3")));
}

TEST_F(MeetingsApiTest, BadUploadsAreRefusedWithAReason) {
  struct Case {
    std::string content, filename, type, field;
    int status;
  };
  // The last row has an accepted type but content that is no WAV, so it gives 400, whereas 415 is
  // for the type itself.
  const std::vector<Case> cases = {
      {"x", "a.wav", "audio/wav", "file", 400},            // no audio_file part
      {"", "a.mp3", "audio/mpeg", "audio_file", 400},      // empty
      {"text", "a.txt", "text/plain", "audio_file", 415},  // not audio
      {"not a wav", "a.wav", "audio/wav", "audio_file", 400},
  };
  for (const auto& c : cases) {
    auto res = upload(c.content, c.filename, c.type, c.field);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.filename << " " << c.type;
    EXPECT_TRUE(json::parse(res->body).contains("detail"));
  }
  // A refused upload must leave no meeting behind.
  EXPECT_TRUE(get("/api/meetings/")["results"].empty());
}

TEST_F(MeetingsApiTest, ARestartKeepsEveryMeetingAndARecordingGoesOnGrowing) {
  // Four meetings are made before the restart: one still recording, one completed and shared, one
  // uploaded and one deleted.
  const auto recording = start_meeting();
  ASSERT_EQ(send_chunk(recording, 32000), 200);
  const auto finished = start_meeting();
  ASSERT_TRUE(client().Patch("/api/meetings/" + finished + "/process-audio/", auth(), "{}",
                             "application/json"));
  ASSERT_TRUE(backend_->set_transcript(finished, "kept"));
  // This works only after process-audio above has finalized the meeting.
  ASSERT_TRUE(backend_->complete_processing(finished));
  ASSERT_TRUE(client().Patch("/api/meetings/" + finished + "/share/", auth(),
                             R"({"general_access":"organization","teamspace_id":null})",
                             "application/json"));
  auto up = upload(wav_bytes(1600), "memo.wav", "audio/wav");
  ASSERT_TRUE(up && up->status == 201);
  const auto deleted = start_meeting();
  ASSERT_TRUE(client().Delete("/api/meetings/" + deleted + "/", auth()));

  restart();
  const auto list = get("/api/meetings/")["results"];
  // The recording, the finished meeting and the upload remain; the deleted one must not come back
  // from the store.
  ASSERT_EQ(list.size(), 3u);
  const auto kept = get("/api/meetings/" + finished + "/");
  EXPECT_EQ(kept["transcript"], "kept");
  EXPECT_EQ(kept["general_access"], "organization");
  EXPECT_EQ(kept["audio_file_transcription_status"], "completed");
  auto gone = client().Get("/api/meetings/" + deleted + "/", auth());
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // The recording that was under way takes further chunks after its first second.
  ASSERT_EQ(send_chunk(recording, 32000), 200);
  EXPECT_DOUBLE_EQ(get("/api/meetings/" + recording + "/")["duration_seconds"].get<double>(), 2.0);
  // Both one-second chunks, 2 * 32000 bytes, sit behind a single 44-byte header, so the chunk sent
  // after the restart was appended to the same file.
  EXPECT_EQ(std::filesystem::file_size(dir_ / (recording + ".wav")), 44u + 64000u);
  // Two bytes are one whole sample, so a split sample cannot be the reason for the refusal.
  EXPECT_EQ(send_chunk(finished, 2), 400) << "a finalized meeting takes no chunks";
}

TEST_F(MeetingsApiTest, AStoreThatCannotBeReadStopsTheStartAndIsLeftAsItIs) {
  // The running back end is removed first so that it cannot write its own store over the damaged
  // one.
  backend_.reset();
  {
    // The inner scope closes the stream, which puts the text on disk before the next back end
    // reads it.
    std::ofstream out(dir_ / "meetings.json");
    out << "{ not json";
  }
  DevBackendOptions options;
  options.data_dir = dir_;
  // A local object, so the failed start leaves backend_ empty for the start() at the end.
  DevBackend broken(options);
  EXPECT_THROW(broken.start(), std::runtime_error);
  std::ifstream in(dir_ / "meetings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The text must be unchanged: a failed start may not replace the unreadable store with an empty
  // one.
  EXPECT_EQ(text, "{ not json");
  // With the damaged file still there, the start() below would throw as well.
  std::filesystem::remove(dir_ / "meetings.json");
  start();  // so that TearDown finds a back end as usual
}

}  // namespace
}  // namespace dev_backend
