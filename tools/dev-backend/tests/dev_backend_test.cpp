// Tests of the development back end, over loopback HTTP with cpp-httplib's client.
#include "dev_backend/dev_backend.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/temp_dir.h"

namespace dev_backend {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using pellix_test::TempDir;

// Binary mode keeps the bytes as they are, which the size and content checks on WAV files depend
// on.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads a little-endian number from its highest byte down: 80 3E 00 00 gives 16000. The cast to
// unsigned char matters where char is signed, as 0x80 would otherwise fill the upper bits with
// ones.
std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Sends `request` as raw bytes and returns everything the server answers until it closes.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // If connecting or sending fails, the answer stays empty and the caller's comparison fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // recv gives 0 when the server closes and a negative value on error; both end the loop.
    // Requests therefore need "Connection: close", or the loop waits for as long as the server
    // keeps the connection open.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
      answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

// A multipart/form-data body as the program's HTTP client sends it.
std::string multipart(const std::string& boundary, const std::string& name,
                      const std::string& content) {
  // Each delimiter line is the boundary with two dashes in front, and the last has two more behind
  // it. The empty line separates the part's headers from its content.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"; filename=\"audio.raw\"\r\nContent-Type: audio/x-raw\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

class DevBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { start_backend(std::chrono::seconds(600)); }

  // May be called again within a test to replace the back end that SetUp started. The old one is
  // destroyed first, because both use the same data directory.
  void start_backend(std::chrono::seconds code_lifetime) {
    backend_.reset();
    DevBackendOptions options;
    options.data_dir = data_.path() / "data";
    options.desktop_code_lifetime = code_lifetime;
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  httplib::Headers auth() const {
    return {{"Authorization", "Token " + backend_->options().dev_token}};
  }

  // A null body is sent as an empty one. Without a response the result is null, and an answer that
  // is not JSON gives a discarded value instead of an exception. The failure is recorded with
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  json post_json(const std::string& path, const json& body, const httplib::Headers& headers = {},
                 int* status = nullptr) {
    auto res = client().Post(path, headers, body.is_null() ? "" : body.dump(), "application/json");
    EXPECT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    if (!res) return nullptr;
    if (status) *status = res->status;
    return json::parse(res->body, nullptr, false);
  }

  // Returns an empty string when the answer lacks a string id, so callers can check for that. The
  // key is tested first because reading a missing key from a const json object is undefined.
  std::string start_meeting() {
    int status = 0;
    const json answer = post_json("/api/meetings/start-stream/",
                                  {{"stream_source", "desktop_recording"}}, auth(), &status);
    EXPECT_EQ(status, 201);
    const json* id = answer.is_object() && answer.contains("transcription_id")
                         ? &answer["transcription_id"]
                         : nullptr;
    return id != nullptr && id->is_string() ? *id->get_ptr<const std::string*>() : std::string();
  }

  httplib::Result send_chunk(const std::string& id, const std::string& pcm,
                             const httplib::Headers& headers, const std::string& part = "audio") {
    const std::string boundary = "----pellix-test-boundary";
    // The boundary in the Content-Type must be the one used in the body, or the server cannot find
    // the parts.
    return client().Patch("/api/meetings/" + id + "/stream-chunk/", headers,
                          multipart(boundary, part, pcm),
                          "multipart/form-data; boundary=" + boundary);
  }

  // Declared before backend_ and so destroyed after it: the directory object outlives the back end
  // that writes there.
  TempDir data_;
  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
};

TEST_F(DevBackendTest, DesktopSignInGoesFromPendingThroughApprovalToCompletedOnce) {
  const json request = post_json("/api/auth/desktop-request/", nullptr);
  const std::string code = request.value("desktop_auth_token", "");
  // Fatal, since the remaining steps all depend on this code.
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(request["auth_url"], "http://127.0.0.1:3118/auth/desktop?code=" + code);
  EXPECT_EQ(request["expires_in"], 600);

  int status = 0;
  EXPECT_EQ(post_json("/api/auth/desktop-status/", {{"desktop_auth_token", code}}, {}, &status),
            json({{"status", "pending"}}));
  EXPECT_EQ(status, 200);

  // Approval needs the browser's session: none, a wrong token, or the cookie on a non-JSON
  // request (what a cross-site form would send) are all refused.
  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", code}}, {}, &status);
  EXPECT_EQ(status, 401);
  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", code}},
            {{"Authorization", "Token wrong"}}, &status);
  EXPECT_EQ(status, 401);
  // The cookie itself is right here; only the text/plain content type makes the request
  // unacceptable.
  auto form = client().Post("/api/auth/desktop-approve/",
                            {{"Cookie", "pellix_dev_session=pellix-dev-token"}},
                            json({{"desktop_auth_token", code}}).dump(), "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 401);
  // None of the refused approvals may have changed the state of the code.
  EXPECT_EQ(post_json("/api/auth/desktop-status/", {{"desktop_auth_token", code}})["status"],
            "pending");

  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", code}}, auth(), &status);
  EXPECT_EQ(status, 200);
  const json completed =
      post_json("/api/auth/desktop-status/", {{"desktop_auth_token", code}}, {}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["user_token"], "pellix-dev-token");
  EXPECT_TRUE(completed["user"].is_object());

  // The code is single-use: the token is not handed out a second time.
  EXPECT_EQ(post_json("/api/auth/desktop-status/", {{"desktop_auth_token", code}}, {}, &status),
            json({{"status", "expired"}}));
  EXPECT_EQ(status, 404);

  // The dev login cookie serves as the browser session on a JSON request.
  const std::string second = post_json("/api/auth/desktop-request/", nullptr)["desktop_auth_token"];
  // The session cookie has to be found even when another cookie stands before it.
  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", second}},
            {{"Cookie", "theme=dark; pellix_dev_session=pellix-dev-token"}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(post_json("/api/auth/desktop-status/", {{"desktop_auth_token", second}})["status"],
            "completed");

  // Unknown codes and malformed bodies.
  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", "nope"}}, auth(), &status);
  EXPECT_EQ(status, 404);
  post_json("/api/auth/desktop-status/", {{"desktop_auth_token", 5}}, {}, &status);
  EXPECT_EQ(status, 400);
}

TEST_F(DevBackendTest, ExpiredDesktopCodeAnswers404Expired) {
  // No lifetime: a code has expired as it is handed out (the back end's clock never goes back).
  start_backend(std::chrono::seconds(0));
  const std::string code = post_json("/api/auth/desktop-request/", nullptr)["desktop_auth_token"];
  int status = 0;
  // Even a signed-in user cannot approve an expired code, and asking for its status afterwards
  // reports "expired" rather than "pending".
  post_json("/api/auth/desktop-approve/", {{"desktop_auth_token", code}}, auth(), &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(post_json("/api/auth/desktop-status/", {{"desktop_auth_token", code}}, {}, &status),
            json({{"status", "expired"}}));
  EXPECT_EQ(status, 404);
}

TEST_F(DevBackendTest, VersionCheckComparesWithTheMinimum) {
  struct Case {
    std::string query;
    int status;
    json body;
  };
  // A version equal to the minimum is supported, and so is "1.0.0-beta.1": its suffix does not
  // rank it below 1.0.0. An empty version or another platform gives 400; a null body in a case
  // means that only the status is compared.
  const Case cases[] = {
      {"platform=desktop&version=1.1.0", 200, {{"supported", true}, {"min_version", "1.0.0"}}},
      {"platform=desktop&version=1.0.0", 200, {{"supported", true}, {"min_version", "1.0.0"}}},
      {"platform=desktop&version=0.9.12", 200, {{"supported", false}, {"min_version", "1.0.0"}}},
      {"platform=desktop&version=1.0.0-beta.1",
       200,
       {{"supported", true}, {"min_version", "1.0.0"}}},
      {"platform=desktop&version=", 400, nullptr},
      {"platform=web&version=1.1.0", 400, nullptr},
  };
  for (const auto& c : cases) {
    auto res = client().Get("/api/version/check/?" + c.query);
    ASSERT_TRUE(res) << c.query;
    EXPECT_EQ(res->status, c.status) << c.query;
    if (!c.body.is_null()) {
      EXPECT_EQ(json::parse(res->body), c.body) << c.query;
    }
  }
}

TEST_F(DevBackendTest, ScriptedAnswersQueuesOverridesDelaysHangsAndResets) {
  const json status_body = {{"desktop_auth_token", "x"}};
  // A queued answer is used once, then the normal handling returns.
  backend_->script("/api/auth/desktop-status/",
                   ScriptedResponse::respond(503, "<html>busy</html>", "text/html"));
  auto res = client().Post("/api/auth/desktop-status/", status_body.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "<html>busy</html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  res = client().Post("/api/auth/desktop-status/", status_body.dump(), "application/json");
  ASSERT_TRUE(res);
  // The code "x" was never issued, so 404 shows that the normal handling has answered.
  EXPECT_EQ(res->status, 404);

  // A persistent override with a wildcard holds for every matching path until cleared; queued
  // answers go first.
  backend_->set_override("/api/meetings/*/process-audio/", ScriptedResponse::respond(500, "{}"));
  // Queued after the override was set, yet used before it: "a" gets 502, then "b" and "c" get the
  // lasting 500.
  backend_->script("/api/meetings/*/process-audio/", ScriptedResponse::respond(502, "{}"));
  // Gives -1 when no response arrives, so a broken connection cannot pass for a status.
  const auto process = [&](const std::string& id) {
    auto r = client().Patch("/api/meetings/" + id + "/process-audio/", auth(), "", "");
    return r ? r->status : -1;
  };
  EXPECT_EQ(process("a"), 502);
  EXPECT_EQ(process("b"), 500);
  EXPECT_EQ(process("c"), 500);
  backend_->clear_scripts();
  // No meeting "c" exists, so the normal handler's 404 proves that the override is gone.
  EXPECT_EQ(process("c"), 404);

  // A reset answers nothing: the client sees the connection fail; the server stays up.
  backend_->script("/api/version/check/", ScriptedResponse::reset());
  res = client().Get("/api/version/check/?platform=desktop&version=1.1.0");
  EXPECT_FALSE(res);
  res = client().Get("/api/version/check/?platform=desktop&version=1.1.0");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A delay longer than the client waits, and a hang, both end in a client time-out.
  backend_->script("/api/version/check/", ScriptedResponse::pass(std::chrono::milliseconds(3000)));
  backend_->script("/api/version/check/", ScriptedResponse::hang());
  // The two scripts share a path and are used in the order queued: the first round meets the
  // delay, the second the hang.
  for (int i = 0; i < 2; ++i) {
    httplib::Client impatient("127.0.0.1", port_);
    // 300,000 microseconds are 0.3 s, well short of the 3 s delay, so the client gives up first.
    impatient.set_read_timeout(0, 300'000);
    auto r = impatient.Get("/api/version/check/?platform=desktop&version=1.1.0");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), httplib::Error::Read);
  }
  // Lets go of the request that the hang is still holding on the server side.
  backend_->release_hangs();
  // A pass with a short delay gives the normal answer.
  backend_->script("/api/version/check/", ScriptedResponse::pass(std::chrono::milliseconds(10)));
  res = client().Get("/api/version/check/?platform=desktop&version=1.1.0");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["supported"], true);

  // Every request is recorded, with the script that was applied to it.
  const auto recorded = backend_->requests();
  // Two status requests, four of process-audio and five version checks. Those the client gave up
  // on, or whose connection was reset, count as well.
  ASSERT_EQ(recorded.size(), 11u);
  EXPECT_EQ(recorded[0].path, "/api/auth/desktop-status/");
  EXPECT_EQ(recorded[0].body, status_body.dump());
  EXPECT_EQ(recorded[0].scripted, "respond");
  // No script was left for the second request, so it is recorded without one.
  EXPECT_EQ(recorded[1].scripted, std::nullopt);
  EXPECT_EQ(recorded[6].query, "platform=desktop&version=1.1.0");
  EXPECT_EQ(recorded[6].scripted, "reset");
  EXPECT_EQ(recorded[9].scripted, "hang");
}

TEST_F(DevBackendTest, ControlOverHttpScriptsAndReportsRequests) {
  auto c = client();
  auto res = c.Post("/__control/script",
                    json({{"path", "/api/meetings/start-stream/"},
                          {"status", 401},
                          {"body", {{"detail", "Invalid token."}}},
                          {"persistent", true}})
                        .dump(),
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // Both rounds must give 401: a persistent script is not used up by its first match.
  for (int i = 0; i < 2; ++i) {
    res = c.Post("/api/meetings/start-stream/", auth(), R"({"stream_source":"desktop_recording"})",
                 "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(json::parse(res->body), json({{"detail", "Invalid token."}}));
  }
  // Malformed scripts and requests from pages are refused.
  res = c.Post("/__control/script", R"({"path":"/x","action":"explode"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  // The Origin header marks a request as coming from a page. Even the origin of the program's own
  // pages is refused for control requests.
  res = c.Post("/__control/reset", {{"Origin", "http://127.0.0.1:3118"}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  res = c.Get("/__control/requests");
  ASSERT_TRUE(res);
  const json recorded = json::parse(res->body);
  ASSERT_EQ(recorded.size(), 2u);  // control requests are not recorded
  EXPECT_EQ(recorded[0]["method"], "POST");
  // The length of {"stream_source":"desktop_recording"}: 15 and 19 characters for the quoted
  // strings, plus the colon and two braces.
  EXPECT_EQ(recorded[0]["body_size"], 37);
  EXPECT_EQ(recorded[0]["scripted"], "respond");
  // Headers are reported as [name, value] pairs, so the search is for a whole pair.
  EXPECT_NE(std::find(recorded[0]["headers"].begin(), recorded[0]["headers"].end(),
                      json::array({"Authorization", "Token pellix-dev-token"})),
            recorded[0]["headers"].end());

  res = c.Post("/__control/reset", "", "application/json");
  ASSERT_TRUE(res);
  res = c.Post("/api/meetings/start-stream/", auth(), R"({"stream_source":"desktop_recording"})",
               "application/json");
  ASSERT_TRUE(res);
  // With the persistent 401 removed by the reset, the same request starts a meeting again.
  EXPECT_EQ(res->status, 201);
}

TEST_F(DevBackendTest, MeetingAudioIsAppendedToAWavFileAndDeletedOnDiscard) {
  const std::string id = start_meeting();
  ASSERT_FALSE(id.empty());
  std::string first, second;
  // One 16-bit sample per round, low byte first: 999 is E7 03, and the whole comes to 2000 bytes.
  // The braces build each string from two characters, so zero bytes are kept. The second chunk
  // adds 600 bytes of 01 80, a negative sample.
  for (int i = 0; i < 1000; ++i)
    first += std::string{static_cast<char>(i & 0xFF), static_cast<char>(i >> 8)};
  for (int i = 0; i < 300; ++i) second += std::string{'\x01', static_cast<char>(0x80)};

  for (const auto* pcm : {&first, &second}) {
    auto res = send_chunk(id, *pcm, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
  }
  // Refused chunks leave the file alone.
  struct Refused {
    std::string what;
    std::string id;
    std::string pcm;
    httplib::Headers headers;
    std::string part;
    int status;
  };
  // Each entry breaks one rule and keeps the rest valid, so its status can be traced to that rule.
  // The size and content checks further down show that none of them wrote to the file.
  const Refused refused[] = {
      {"no token", id, "\x01\x02", {}, "audio", 401},
      {"wrong token", id, "\x01\x02", {{"Authorization", "Token other"}}, "audio", 401},
      {"odd byte count", id, "\x01\x02\x03", auth(), "audio", 400},
      {"no audio part", id, "\x01\x02", auth(), "file", 400},
      {"unknown meeting", "../../etc", "\x01\x02", auth(), "audio", 404},
  };
  for (const auto& r : refused) {
    auto res = send_chunk(r.id, r.pcm, r.headers, r.part);
    ASSERT_TRUE(res) << r.what;
    EXPECT_EQ(res->status, r.status) << r.what;
  }

  // Finalizes the meeting; the well-formed chunk sent after it must be refused.
  auto res = client().Patch("/api/meetings/" + id + "/process-audio/", auth(), "", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = send_chunk(id, "\x01\x02", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);  // no audio after the meeting was finalized

  const auto info = backend_->meeting(id);
  ASSERT_TRUE(info);
  // Only the two accepted chunks are counted, not the refused ones.
  EXPECT_EQ(info->chunks, 2);
  EXPECT_TRUE(info->processed);
  EXPECT_EQ(info->wav_path.parent_path(), data_.path() / "data");
  const std::string wav = read_all(info->wav_path);
  // 44 + 2000 + 600 = 2644 bytes. The RIFF size must then be 2636 and the data size 2600, which
  // shows that the header was updated after the second chunk too.
  ASSERT_EQ(wav.size(), 44 + first.size() + second.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16_at(wav, 20), 1);  // PCM
  EXPECT_EQ(u16_at(wav, 22), 1);  // mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  EXPECT_EQ(u16_at(wav, 34), 16);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), first.size() + second.size());
  // Both chunks must be there in the order sent, byte for byte.
  EXPECT_EQ(wav.substr(44), first + second);

  const auto chunk_requests = backend_->requests();
  // Request 0 started the meeting, so request 1 is the upload of the first chunk.
  const auto& upload = chunk_requests[1];
  ASSERT_EQ(upload.parts.size(), 1u);
  EXPECT_EQ(upload.parts[0].name, "audio");
  EXPECT_EQ(upload.parts[0].filename, "audio.raw");
  EXPECT_EQ(upload.parts[0].content_type, "audio/x-raw");
  EXPECT_EQ(upload.parts[0].size, first.size());

  res = client().Delete("/api/meetings/" + id + "/", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // Discarding removes the audio along with the meeting. info was fetched before the deletion and
  // still gives the path to look for.
  EXPECT_FALSE(fs::exists(info->wav_path));
  EXPECT_FALSE(backend_->meeting(id));
  res = client().Delete("/api/meetings/" + id + "/", auth());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

// libcurl sends a body-less PATCH or DELETE without Content-Length; the server library on its
// own would wait for a body and answer 400.
TEST_F(DevBackendTest, BodylessPatchAndDeleteWithoutContentLengthAreServed) {
  const std::string id = start_meeting();
  // Leaves out Content-Length on purpose, and asks the server to close so that raw_exchange() sees
  // the end of the answer.
  const std::string headers =
      " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Token pellix-dev-token\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(
      raw_exchange(port_, "PATCH /api/meetings/" + id + "/process-audio/" + headers).substr(0, 15),
      "HTTP/1.1 200 OK");
  EXPECT_EQ(raw_exchange(port_, "DELETE /api/meetings/" + id + "/" + headers).substr(0, 12),
            "HTTP/1.1 204");
  // A POST without a body or a length must be served in the same way.
  EXPECT_EQ(raw_exchange(port_, "POST /api/auth/desktop-request/" + headers).substr(0, 15),
            "HTTP/1.1 200 OK");
}

TEST_F(DevBackendTest, CorsAnswersPreflightsOnlyForTheProgramsOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  // The last origin differs from an allowed one only in its port, so matching on the host alone
  // would fail here.
  for (const Case& c : {Case{"pellix-app://localhost", true}, Case{"http://127.0.0.1:3118", true},
                        Case{"http://evil.example", false}, Case{"http://127.0.0.1:3119", false}}) {
    auto res =
        client().Options("/api/meetings/start-stream/",
                         {{"Origin", c.origin},
                          {"Access-Control-Request-Method", "POST"},
                          {"Access-Control-Request-Headers", "authorization, content-type"}});
    ASSERT_TRUE(res) << c.origin;
    EXPECT_EQ(res->status, c.allowed ? 204 : 403) << c.origin;
    // A missing header reads as an empty string, so a refused origin must not be given the header
    // at all.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "")
        << c.origin;
    if (c.allowed) {
      EXPECT_NE(res->get_header_value("Access-Control-Allow-Methods").find("PATCH"),
                std::string::npos);
      // The answer repeats the header names that the preflight asked for.
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"),
                "authorization, content-type");
    }
    // The actual request carries the header for allowed origins only, scripted answers too.
    backend_->script("/api/users/me/", ScriptedResponse::respond(500, "{}"));
    // The queued 500 is used by the first round, and the second gets the real answer. A foreign
    // origin also gets 200: the request is served, and the missing header is what makes a browser
    // withhold the answer from the page.
    for (int i = 0; i < 2; ++i) {
      auto get = client().Get("/api/users/me/",
                              {{"Origin", c.origin}, {"Authorization", "Token pellix-dev-token"}});
      ASSERT_TRUE(get);
      EXPECT_EQ(get->status, i == 0 ? 500 : 200);
      EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "")
          << c.origin;
    }
  }
}

TEST(WebHostTest, ServesFilesWithStaticHostFallbacks) {
  TempDir dir;
  const fs::path out = dir.path() / "out";
  fs::create_directories(out / "auth" / "desktop");
  fs::create_directories(out / "_next");
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // host starts.
  std::ofstream(out / "index.html") << "home";
  std::ofstream(out / "auth" / "desktop" / "index.html") << "approve";
  std::ofstream(out / "_next" / "app.js") << "js";
  std::ofstream(out / "404.html") << "not here";
  // Lies beside the served directory, not in it; the ".." cases below try to reach it.
  std::ofstream(dir.path() / "secret.txt") << "secret";

  WebHost host(out);
  const int port = host.start();
  httplib::Client c("127.0.0.1", port);
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type_prefix;
  };
  // The query plays no part in finding the file, and a directory gives its index.html with or
  // without the final slash. Both spellings of "..", plain and percent-encoded, must end at the
  // 404 page instead of the file outside.
  const Case cases[] = {
      {"/", 200, "home", "text/html"},
      {"/auth/desktop?code=abc", 200, "approve", "text/html"},
      {"/auth/desktop/", 200, "approve", "text/html"},
      {"/_next/app.js", 200, "js", "text/javascript"},
      {"/missing/route", 404, "not here", "text/html"},
      {"/../secret.txt", 404, "not here", "text/html"},
      {"/%2e%2e/secret.txt", 404, "not here", "text/html"},
  };
  for (const auto& k : cases) {
    auto res = c.Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    // A prefix test, because the full header goes on with the charset.
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(k.type_prefix, 0), 0u) << k.path;
  }
}

}  // namespace
}  // namespace dev_backend
