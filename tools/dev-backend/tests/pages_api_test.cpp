// Tests of what the main window's pages ask of the development back end: meeting status with
// "finalized elsewhere", sharing, the chats with their event stream, cancel and attachments.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

using json = nlohmann::json;

// Runs a real back end for each test and talks to it over HTTP on the loopback address, using the
// port that start() returns. GoogleTest builds a new fixture object per test, so meetings and
// chats made in one test are not meant to be seen by the next. Ids returned by one request are put
// into the paths of later ones, so the order of calls inside a test matters.
class PagesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevBackendOptions options;
    // The process id keeps test processes running at the same time apart. Tests within one process
    // reuse the same path, so they rely on TearDown to empty it.
    options.data_dir =
        std::filesystem::temp_directory_path() / ("pages-api-test-" + std::to_string(::getpid()));
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }
  void TearDown() override {
    // The back end goes first, so that it is no longer running when its data directory is deleted.
    // The error_code overload keeps a failed cleanup from throwing.
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(
        std::filesystem::temp_directory_path() / ("pages-api-test-" + std::to_string(::getpid())),
        ignored);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  // These headers make a request look like one from a signed-in page. The Origin matters as much
  // as the token: control calls are refused because of it.
  httplib::Headers auth() const {
    return {{"Authorization", "Token " + backend_->options().dev_token},
            {"Origin", "pellix-app://localhost"}};
  }
  // Uses EXPECT because ASSERT macros work only in functions returning void. Without a response,
  // or without the id in the body, the caller gets an empty string and goes on.
  std::string start_meeting() {
    auto res = client().Post("/api/meetings/start-stream/", auth(),
                             R"({"stream_source":"desktop_recording"})", "application/json");
    EXPECT_TRUE(res && res->status == 201);
    return res ? json::parse(res->body).value("transcription_id", "") : "";
  }
  std::string status_of(const std::string& id) {
    auto res = client().Get("/api/meetings/" + id + "/status/", auth());
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body).value("audio_file_transcription_status", "") : "";
  }

  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
};

TEST_F(PagesApiTest, StatusIsPendingUntilProcessedHereOrFinalizedElsewhere) {
  // Two meetings, so that each way out of "pending" is tried from a fresh start.
  const auto here = start_meeting();
  const auto elsewhere = start_meeting();
  EXPECT_EQ(status_of(here), "pending");
  // This checks only that a response arrived, not its status code; the status query below proves
  // the effect.
  ASSERT_TRUE(client().Patch("/api/meetings/" + here + "/process-audio/", auth(), "{}",
                             "application/json"));
  EXPECT_EQ(status_of(here), "processing");

  EXPECT_EQ(status_of(elsewhere), "pending");
  // The control call: refused from pages (Origin), accepted from a test.
  auto refused = client().Post("/__control/meetings/" + elsewhere + "/finalize-elsewhere", auth(),
                               "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  // A bare client sends neither the token nor an Origin.
  httplib::Client control("127.0.0.1", port_);
  auto done = control.Post("/__control/meetings/" + elsewhere + "/finalize-elsewhere", "",
                           "application/json");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(status_of(elsewhere), "processing");

  // An unknown id with a valid token gives 404, while a known id without a token gives 401, so
  // each refusal has a single cause.
  auto unknown = client().Get("/api/meetings/nope/status/", auth());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto anonymous = client().Get("/api/meetings/" + here + "/status/");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

TEST_F(PagesApiTest, ShareUpdateKeepsTheAccessAndRefusesAMissingOne) {
  const auto id = start_meeting();
  auto ok =
      client().Patch("/api/meetings/" + id + "/share/", auth(),
                     R"({"general_access":"restricted","teamspace_id":null})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["general_access"], "restricted");
  // The null teamspace_id was accepted above, so the missing general_access alone accounts for the
  // 400.
  auto bad = client().Patch("/api/meetings/" + id + "/share/", auth(), R"({"teamspace_id":null})",
                            "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(PagesApiTest, ChatSendStreamsTheAnswerWithExposedRunAndChatIds) {
  // No chat_id is sent, so the answer must name the new chat. Post returns once the whole stream
  // has been read, which lets the body be searched as plain text.
  auto sent = client().Post("/api/chats/send/", auth(), R"({"message":"What did we decide?"})",
                            "application/json");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 200);
  EXPECT_EQ(sent->get_header_value("Content-Type"), "text/event-stream");
  const auto run = sent->get_header_value("X-Run-Id");
  const auto chat = sent->get_header_value("X-Chat-Id");
  EXPECT_FALSE(run.empty());
  EXPECT_FALSE(chat.empty());
  EXPECT_EQ(sent->get_header_value("Access-Control-Allow-Origin"), "pellix-app://localhost");
  // A browser hides such headers from cross-origin scripts unless they are listed here. The search
  // allows for other names in the list.
  EXPECT_NE(sent->get_header_value("Access-Control-Expose-Headers").find("X-Chat-Id"),
            std::string::npos);
  EXPECT_NE(sent->body.find("data: {\"chat_id\""), std::string::npos);

  auto list = client().Get("/api/chats/", auth());
  ASSERT_TRUE(list);
  // Exactly one chat, since this test has sent one message to a fresh back end; that one send
  // leaves two messages in it.
  EXPECT_EQ(json::parse(list->body)["results"].size(), 1u);
  auto one = client().Get("/api/chats/" + chat + "/", auth());
  ASSERT_TRUE(one);
  EXPECT_EQ(json::parse(one->body)["messages"].size(), 2u);

  // The stream has already been read to its end, so this also shows that a late cancel is answered
  // with 200.
  auto cancel =
      client().Post("/api/chats/runs/" + run + "/cancel/", auth(), "", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);

  auto empty = client().Post("/api/chats/send/", auth(), R"({"message":""})", "application/json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  // The message is not empty this time, so the 404 comes from the chat id.
  auto missing = client().Post("/api/chats/send/", auth(),
                               R"({"message":"hi","chat_id":"chat-99"})", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(PagesApiTest, AttachmentsNeedAFilePart) {
  httplib::MultipartFormDataItems items = {{"file", "notes text", "notes.txt", "text/plain"}};
  auto up = client().Post("/api/chats/attachments/", auth(), items);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 201);
  EXPECT_EQ(json::parse(up->body)["name"], "notes.txt");
  // Still a valid multipart body, but its only part is not named "file".
  httplib::MultipartFormDataItems none = {{"other", "x", "", ""}};
  auto bad = client().Post("/api/chats/attachments/", auth(), none);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(PagesApiTest, ProfileCarriesTheFeatureFlags) {
  auto me = client().Get("/api/users/me/", auth());
  ASSERT_TRUE(me);
  // A missing flag reads as null, which fails the comparison instead of throwing.
  EXPECT_EQ(json::parse(me->body)["feature_flags"]["ask_pellix_panel"], true);
}

}  // namespace
}  // namespace dev_backend
