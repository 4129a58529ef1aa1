// The meeting back-end client against the development back end and its scripted faults: the
// four requests, their attempts and texts, hangs past the time-out, a connection reset in the
// middle of the body, hostile meeting ids, and the token's transport rule.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>

#include "delivery_fixture.h"
#include "testing/eventually.h"

namespace delivery_test {
namespace {

using dev_backend::ScriptedResponse;
// Drives the requests of TranscriptionService over real HTTP and checks both what the caller gets
// and what the back end recorded. A test scripts answers for a path, makes the call, then counts
// requests, searches the log or compares the stored PCM. An answer given to script is used up by
// one request, while set_override answers each matching request until clear_scripts. Tests that go
// through several cases therefore clear scripts and requests in between, or old answers and counts
// would leak into the next case. Opening a session and uploading a chunk make up to four attempts;
// finalizing and discarding make one.
constexpr const char* kStart = "/api/meetings/start-stream/";

// Accepts connections on a loopback port, reads the start of each request (headers and part
// of the body) and resets the connection.
class ResetInBodyPeer {
 public:
  // The socket is listening and port_ is set before the thread starts, so a client may connect as
  // soon as the constructor returns, even if accept has not run yet.
  ResetInBodyPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system for any free one, so parallel test runs do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    // Reads back the port the system chose; base_url is built from it.
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Serves one connection at a time and ends when accept fails, which the destructor brings
    // about.
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        std::size_t got = 0;
        // Stops soon after the headers: with reads of at most 4096 bytes, no more than 2999 + 4096
        // = 7095 bytes are taken. The body sent here must be far larger for the reset to fall
        // inside it.
        while (got < 3000) {
          const auto n = ::recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        // Counted before the close, so the number is already right when the client sees the reset.
        ++connections_;
        // Lingering for zero seconds drops the connection at once instead of ending it in an
        // orderly way, which the client could take for a finished exchange.
        linger hard{1, 0};  // close with RST
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(client);
      }
    });
  }
  // The shutdown makes a blocked accept return with an error, and the thread leaves its loop.
  // Closing alone need not wake it, and join would then wait for ever.
  ~ResetInBodyPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the peer's thread writes it while the test's thread reads it.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ClientTest : public DeliveryTest {};

TEST_F(ClientTest, StartSessionReadsTheIdAndRetriesFailures) {
  auto id = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_TRUE(id.ok()) << id.error().to_string();
  EXPECT_TRUE(backend_->meeting(*id));
  const auto sent = requests_ending(kStart);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"stream_source":"desktop_recording"})");

  // An empty 200 answer is a failed attempt; the next one succeeds.
  backend_->clear_requests();
  backend_->script(kStart, ScriptedResponse::respond(200, ""));
  // The extra key must not disturb the reading of the id.
  backend_->script(kStart, ScriptedResponse::respond(201, R"({"transcription_id":"abc","n":1})"));
  id = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "abc");
  EXPECT_EQ(requests_ending(kStart).size(), 2u);
  // The fixture's quick back-off starts at 1 ms, so this is the first wait.
  EXPECT_TRUE(logged("Waiting 1ms before retry attempt 2"));

  backend_->clear_requests();
  // An override and not a script: the failure has to last through all four attempts.
  backend_->set_override(kStart, ScriptedResponse::respond(500, "{}"));
  id = transcription_->start_transcription_session(backend_->base_url());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().to_string(),
            "Transcription error: Failed to start session after 4 attempts, final status: 500 "
            "Internal Server Error");
  EXPECT_EQ(requests_ending(kStart).size(), 4u);
}

TEST_F(ClientTest, HostileIdsAreFailedAttemptsAndNeverReachAPath) {
  for (const char* hostile : {"a/b", "../x", "?q", "%2F", "", "..", "x#y"}) {
    backend_->clear_scripts();
    backend_->clear_requests();
    // Building the body with the JSON library makes each id arrive as well-formed JSON, so only
    // the id rule can turn it down.
    backend_->set_override(kStart, ScriptedResponse::respond(
                                       201, nlohmann::json{{"transcription_id", hostile}}.dump()));
    auto id = transcription_->start_transcription_session(backend_->base_url());
    ASSERT_FALSE(id.ok()) << hostile;
    // A refused id is reported like an unreadable answer and uses up all four attempts.
    EXPECT_NE(id.error().to_string().find("Failed to parse response after 4 attempts"),
              std::string::npos);
    // The session path is the only one requested, so no refused id was built into a URL.
    for (const auto& r : backend_->requests()) EXPECT_EQ(r.path, kStart) << hostile;
  }
  // An id that did get through elsewhere still stays inside its own segment.
  backend_->clear_scripts();
  backend_->clear_requests();
  // Discarding does not apply the id rule beforehand: the request is sent, and only the encoding
  // of the id keeps it under the meetings path.
  EXPECT_FALSE(
      transcription_->discard_transcription("../../auth/desktop-request", backend_->base_url())
          .ok());
  ASSERT_EQ(backend_->requests().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(backend_->requests()[0].path.rfind("/api/meetings/", 0), 0u)
      << backend_->requests()[0].path;
  EXPECT_TRUE(requests_ending("/api/auth/desktop-request/").empty());
}

TEST_F(ClientTest, ChunkUploadCarriesOnePcmPart) {
  const std::string id = open_session();
  ASSERT_TRUE(
      transcription_
          ->send_audio_chunk(std::vector<float>{0.5f, -0.5f, 1.0f}, id, backend_->base_url())
          .ok());
  const auto sent = requests_ending("/stream-chunk/");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "audio");
  EXPECT_EQ(sent[0].parts[0].filename, "audio.raw");
  EXPECT_EQ(sent[0].parts[0].content_type, "audio/x-raw");
  // Three samples of two bytes each, with no header in front.
  EXPECT_EQ(sent[0].parts[0].size, 6u);
  // Compares the meeting's WAV file on the back end, so the samples are followed all the way to
  // disk.
  EXPECT_EQ(received_pcm(id), app_lib::samples_to_s16le(std::vector<float>{0.5f, -0.5f, 1.0f}));
  // One matching header is enough, wherever it stands among the others.
  bool authorised = false;
  for (const auto& [name, value] : sent[0].headers)
    authorised |= name == "Authorization" && value == "Token pellix-dev-token";
  EXPECT_TRUE(authorised);
}

TEST_F(ClientTest, ChunkUploadAttemptsByStatus) {
  const std::string id = open_session();
  // 429 and the 5xx codes are worth another try, 501 included, so they use all four attempts. The
  // other 4xx codes and the redirects are final after one request.
  const struct {
    int status;
    std::size_t requests;
  } cases[] = {{404, 1}, {400, 1}, {410, 1}, {422, 1}, {401, 1}, {429, 4},
               {503, 4}, {501, 4}, {413, 1}, {307, 1}, {308, 1}};
  for (const auto& c : cases) {
    backend_->clear_scripts();
    backend_->clear_requests();
    // The star stands for the meeting id, so the pattern need not know it.
    backend_->set_override("/api/meetings/*/stream-chunk/",
                           ScriptedResponse::respond(c.status, "{}"));
    auto sent = transcription_->send_audio_chunk(numbered_chunk(1), id, backend_->base_url());
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(),
              "Transcription error: Failed to send audio chunk, status: " +
                  app_lib::status_text(c.status));
    EXPECT_EQ(requests_ending("/stream-chunk/").size(), c.requests) << c.status;
    EXPECT_EQ(sent.error().http_status(), c.status);  // the status as data, not only as text
  }
  // Any 2xx delivers, however long its body: past a small cap it is cut off unread.
  for (int status : {200, 201, 204}) {
    backend_->clear_scripts();
    backend_->clear_requests();
    // The status alone decides: 6 MiB of body must neither fail the upload nor cause a second one.
    // 204 is scripted empty because that status may not carry a body.
    backend_->script(
        "/api/meetings/*/stream-chunk/",
        ScriptedResponse::respond(status, status == 204 ? "" : std::string(6u << 20, 'x'),
                                  "application/octet-stream"));
    EXPECT_TRUE(transcription_->send_audio_chunk(numbered_chunk(1), id, backend_->base_url()).ok())
        << status;
    EXPECT_EQ(requests_ending("/stream-chunk/").size(), 1u) << status;
  }
  // 503 three times, then the back end's own answer: success on attempt 4.
  backend_->clear_scripts();
  // Exactly three, so that the fourth and last attempt finds the queue empty and reaches the real
  // handler.
  for (int i = 0; i < 3; ++i)
    backend_->script("/api/meetings/*/stream-chunk/", ScriptedResponse::respond(503, "{}"));
  EXPECT_TRUE(transcription_->send_audio_chunk(numbered_chunk(2), id, backend_->base_url()).ok());
  EXPECT_TRUE(logged("Audio chunk sent successfully on attempt 4"));
  // The chunk was sent four times but is stored once, since a scripted answer replaces the handler
  // that would save it.
  EXPECT_EQ(received_pcm(id), app_lib::samples_to_s16le(numbered_chunk(2)));
}

TEST_F(ClientTest, RetryAfterOf429And503HoldsTheNextAttemptBack) {
  const std::string id = open_session();
  const char* chunk_path = "/api/meetings/*/stream-chunk/";
  // 503 with one second asked: attempt 2 waits that second, not the 1 ms back-off.
  backend_->script(chunk_path,
                   ScriptedResponse::respond(503, "{}").with_header("Retry-After", "1"));
  ASSERT_TRUE(transcription_->send_audio_chunk(numbered_chunk(1), id, backend_->base_url()).ok());
  EXPECT_TRUE(logged("Waiting 1000ms before retry attempt 2"));

  // An HTTP-date, and a Retry-After on a status that does not ask for one, leave the back-off.
  backend_->script(chunk_path, ScriptedResponse::respond(429, "{}").with_header(
                                   "Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"));
  // Answers attempt 2, so the doubled back-off of 2 ms applies before attempt 3, and the 30
  // seconds asked are ignored. Attempt 3 then gets the back end's own answer.
  backend_->script(chunk_path,
                   ScriptedResponse::respond(500, "{}").with_header("Retry-After", "30"));
  ASSERT_TRUE(transcription_->send_audio_chunk(numbered_chunk(2), id, backend_->base_url()).ok());
  // The log still holds the first upload's lines, but that one waited 1000 ms, so this line can
  // only come from the second.
  EXPECT_TRUE(logged("Waiting 1ms before retry attempt 2"));
  EXPECT_TRUE(logged("Waiting 2ms before retry attempt 3"));

  // An hour asked is capped at a minute; the failure carries what the server asked, as data.
  backend_->set_override(chunk_path,
                         ScriptedResponse::respond(429, "{}").with_header("Retry-After", "3600"));
  std::stop_source stop;
  // Runs on its own thread because the call would otherwise sit in the one-minute wait; the test
  // watches the log and then stops it.
  auto upload = std::async(std::launch::async, [&] {
    return transcription_->send_audio_chunk(numbered_chunk(3), id, backend_->base_url(),
                                            stop.get_token());
  });
  (void)pellix_test::eventually([&] { return logged("Waiting 60000ms before retry attempt 2"); },
                                20s, 5ms);
  // Requested whether or not the line was seen in time, so get does not have to sit out the wait.
  // The check on the log comes after it for the same reason.
  stop.request_stop();
  const auto sent = upload.get();
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(logged("Waiting 60000ms before retry attempt 2")) << log_text();
  // A stopped upload still returns the failure of its last attempt, not a bare cancellation.
  EXPECT_EQ(sent.error().http_status(), 429);
  // The error keeps the 3600 seconds as asked; the cap applies to the client's own wait and not to
  // what callers are told.
  EXPECT_EQ(sent.error().retry_after(), std::chrono::seconds(3600));
  // The chunk stays eligible for a later delivery, although this upload was cut short.
  EXPECT_TRUE(app_lib::recording_service::should_retry_chunk(sent.error()));

  // Finalize's one attempt carries it too, for its callers.
  backend_->script("/api/meetings/*/process-audio/",
                   ScriptedResponse::respond(503, "{}").with_header("Retry-After", "7"));
  const auto processed = transcription_->process_audio(id, backend_->base_url());
  ASSERT_FALSE(processed.ok());
  EXPECT_EQ(processed.error().retry_after(), std::chrono::seconds(7));
}

TEST_F(ClientTest, HangPastTheTimeoutAndResetInBodyAreTransportFailures) {
  auto timeouts = quick_timeouts();
  // Keeps each hung attempt to 300 ms. The service takes its time-outs when it is built, so it has
  // to be made anew, before the session is opened through it.
  timeouts.send_chunk = 300ms;
  make_services(timeouts);
  const std::string id = open_session();
  backend_->set_override("/api/meetings/*/stream-chunk/", ScriptedResponse::hang());
  auto sent = transcription_->send_audio_chunk(numbered_chunk(1), id, backend_->base_url());
  // Frees the requests the back end is still holding before the assertions, which could leave the
  // test early.
  backend_->release_hangs();
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().to_string().find("Transcription error: Request failed: "),
            std::string::npos);
  EXPECT_TRUE(app_lib::recording_service::is_transient_error(sent.error()))
      << sent.error().to_string();
  EXPECT_EQ(sent.error().transport(), app_lib::AppError::Transport::timeout);
  // No answer arrived, so there is no status; the transport kind is what the classification has to
  // go by.
  EXPECT_FALSE(sent.error().http_status());

  ResetInBodyPeer peer;
  // 480,000 samples make 960,000 bytes of PCM, far beyond the few thousand the peer reads, so the
  // reset cuts the body.
  sent = transcription_->send_audio_chunk(std::vector<float>(480'000, 0.25f), id, peer.base_url());
  ASSERT_FALSE(sent.ok());
  EXPECT_NE(sent.error().to_string().find("Request failed: "), std::string::npos);
  EXPECT_EQ(peer.connections(), 4);  // every attempt was made, none counted as delivered
  EXPECT_TRUE(app_lib::recording_service::should_retry_chunk(sent.error()));
}

TEST_F(ClientTest, ProcessAndDiscardMakeOneAttempt) {
  const std::string id = open_session();
  // Scripted once, so a hidden second attempt would reach the real handler and succeed, and the
  // failure expected below would not appear.
  backend_->script("/api/meetings/*/process-audio/", ScriptedResponse::respond(409, "{}"));
  auto processed = transcription_->process_audio(id, backend_->base_url());
  ASSERT_FALSE(processed.ok());
  EXPECT_EQ(processed.error().message(),
            "Failed to finalize recording (status: 409 Conflict). Please check your connection and "
            "try again.");
  // A failed finalize leaves the meeting usable: the caller may simply ask again.
  EXPECT_TRUE(transcription_->process_audio(id, backend_->base_url()).ok());
  // Two calls, two requests: neither was repeated inside the client.
  EXPECT_EQ(requests_ending("/process-audio/").size(), 2u);
  EXPECT_TRUE(backend_->meeting(id)->processed);

  EXPECT_TRUE(transcription_->discard_transcription(id, backend_->base_url()).ok());  // 204
  EXPECT_FALSE(backend_->meeting(id));
  // Discarding is not idempotent for the caller: the meeting is gone, and the second call reports
  // the 404 as a failure.
  auto again = transcription_->discard_transcription(id, backend_->base_url());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(),
            "Failed to discard recording (status: 404 Not Found). Please check your connection and "
            "try again.");
}

// Every failure of the four requests that got an answer carries that answer's status, and
// every one that got none its transport kind: the classification reads those, not the text.
TEST_F(ClientTest, EveryFailureCarriesItsStatusOrTransportKind) {
  const std::string id = open_session();
  // A loopback port with nobody listening: every connection is refused.
  std::string closed;
  {
    // Binds to a free port without listening, notes the number and closes the socket again, which
    // leaves an address that refuses connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    closed = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    ::close(fd);
  }
  using Call = std::function<base::Status<app_lib::AppError>(const std::string& base)>;
  // Each call takes the base URL as a parameter, so one row runs against both the scripted back
  // end and the closed port.
  const struct {
    const char* name;
    const char* path;
    Call call;
  } requests[] = {
      {"start", kStart,
       [&](const std::string& base) -> base::Status<app_lib::AppError> {
         // Opening a session returns an id where the others return a bare status; dropping the id
         // gives all four the same type.
         auto opened = transcription_->start_transcription_session(base);
         if (!opened.ok()) return base::Err(std::move(opened).error());
         return base::ok();
       }},
      {"chunk", "/api/meetings/*/stream-chunk/",
       [&](const std::string& base) {
         return transcription_->send_audio_chunk(numbered_chunk(1), id, base);
       }},
      {"process", "/api/meetings/*/process-audio/",
       [&](const std::string& base) { return transcription_->process_audio(id, base); }},
      {"discard", "/api/meetings/*/",
       [&](const std::string& base) { return transcription_->discard_transcription(id, base); }},
  };
  for (const auto& r : requests) {
    // One status that ends an upload at once and one that is retried until the attempts run out:
    // the error must carry the code either way.
    for (const int status : {404, 503}) {
      backend_->clear_scripts();
      backend_->set_override(r.path, ScriptedResponse::respond(status, "{}"));
      const auto failed = r.call(backend_->base_url());
      ASSERT_FALSE(failed.ok()) << r.name << " " << status;
      EXPECT_EQ(failed.error().http_status(), status)
          << r.name << ": " << failed.error().to_string();
      EXPECT_FALSE(failed.error().transport()) << r.name;
    }
    // Nothing needs clearing here, since the override lives on the back end and this call never
    // gets there.
    const auto refused = r.call(closed);
    ASSERT_FALSE(refused.ok()) << r.name;
    EXPECT_EQ(refused.error().transport(), app_lib::AppError::Transport::refused)
        << r.name << ": " << refused.error().to_string();
    EXPECT_FALSE(refused.error().http_status()) << r.name;
  }
}

TEST_F(ClientTest, NoTokenOrInsecureUrlSendsNothing) {
  // Storing an empty record takes away the token that the fixture's sign-in had saved.
  ASSERT_TRUE(auth_->save_auth_data(app_lib::auth_store(handle()), app_lib::StoredAuthData{}).ok());
  const std::string base = backend_->base_url();
  EXPECT_EQ(transcription_->start_transcription_session(base).error().message(),
            "No user token available");
  // The id belongs to no meeting, which does not matter: the missing token ends the call before
  // any request is made.
  EXPECT_EQ(transcription_->send_audio_chunk(numbered_chunk(1), "m", base).error().message(),
            "No user token available");
  EXPECT_EQ(transcription_->process_audio("m", base).error().message(), "No user token available");
  EXPECT_EQ(transcription_->discard_transcription("m", base).error().message(),
            "No user token available");
  EXPECT_TRUE(backend_->requests().empty());
  // One line after four calls, so the missing token is not logged again for each attempt.
  EXPECT_EQ(count_logged("No user token available for transcription session"), 1u);

  app_lib::StoredAuthData record;
  record.user_token = "secret-token";
  ASSERT_TRUE(auth_->save_auth_data(app_lib::auth_store(handle()), record).ok());
  // Plain http to a host that is not loopback. The refusal comes from the transport rule, so the
  // test does not depend on that address being reachable.
  auto refused = transcription_->send_audio_chunk(numbered_chunk(1), "m", "http://192.0.2.1:8000");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("Refusing to send the user token"), std::string::npos);
  // A refusal may be logged, but the token's value must not appear in the log.
  EXPECT_FALSE(logged("secret-token"));
}

}  // namespace
}  // namespace delivery_test
