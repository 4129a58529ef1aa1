// Tests of the Ask chat's sending in the development back end: the plain send, the streamed
// agent run with its id headers, stopping a run and deleting a chat.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

using json = nlohmann::json;

// Each test runs against a back end of its own, which is why the tests can expect numbering to
// begin at "run-1" and "chat-1".
class AskApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevBackendOptions options;
    options.data_dir = dir_;
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }
  void TearDown() override {
    // The back end goes first, so nothing is using the directory when it is removed. The tests of
    // one process share the directory's name, so leftovers would reach the next test.
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // A new connection for each call. The ten-second limit turns a stuck server into a failed test
  // instead of an endless wait.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const {
    return {{"Authorization", "Token " + backend_->options().dev_token}};
  }

  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("ask-api-test-" + std::to_string(::getpid()));
  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
};

TEST_F(AskApiTest, StreamedRunCarriesItsIdsAndTheAnswerAsTextEvents) {
  auto res =
      client().Post("/api/chats/stream/", auth(),
                    R"({"message":"What did we decide?","thread_id":"3f0e"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("X-Agui-Run-Id"), "run-1");
  const auto chat = res->get_header_value("X-Agui-Chat-Id");
  EXPECT_EQ(chat, "chat-1");
  EXPECT_NE(res->get_header_value("Access-Control-Expose-Headers").find("X-Agui-Chat-Id"),
            std::string::npos);
  std::string answer;
  std::size_t at = 0;
  std::string last_type;
  // Walks the events: each starts with the six characters of "data: " and ends at a blank line.
  // For an event at 0 whose blank line is at 40, the JSON is the 34 characters from 6. Going on
  // from the end keeps a "data: " inside an answer from being taken for a new event.
  while ((at = res->body.find("data: ", at)) != std::string::npos) {
    const auto end = res->body.find("\n\n", at);
    const auto event = json::parse(res->body.substr(at + 6, end - at - 6));
    if (event["type"] == "TEXT_MESSAGE_CONTENT") answer += event["delta"].get<std::string>();
    last_type = event["type"];
    at = end;
  }
  // The pieces must join to the exact answer, with nothing lost or repeated between events.
  EXPECT_EQ(answer, "This is the development back end. You asked: What did we decide?");
  EXPECT_EQ(last_type, "RUN_FINISHED");

  // The id from the stream's header must open the stored chat, whose first message is the
  // question.
  auto one = client().Get("/api/chats/" + chat + "/", auth());
  ASSERT_TRUE(one && one->status == 200);
  EXPECT_EQ(json::parse(one->body)["messages"][0]["content"], "What did we decide?");

  // The run has already finished by now; cancelling it is still answered as a success.
  auto stop = client().Post("/api/chats/stream/cancel", auth(), R"({"run_id":"run-1"})",
                            "application/json");
  ASSERT_TRUE(stop && stop->status == 200);
  EXPECT_EQ(json::parse(stop->body)["status"], "cancelled");
}

TEST_F(AskApiTest, PlainSendAnswersTheChatAndKeepsTheReferencedApp) {
  auto sent = client().Post(
      "/api/chats/", auth(),
      R"({"message":"hi","chat_id":null,"attachment_ids":[],"referenced_app_name":"Zoom"})",
      "application/json");
  ASSERT_TRUE(sent && sent->status == 201);
  const std::string chat = json::parse(sent->body)["chat_id"];
  // Naming the chat continues it: two sends, each with a question and an answer, make the four
  // messages expected below. This one names no app, and the first message must still keep its own.
  auto again =
      client().Post("/api/chats/", auth(), json{{"message", "more"}, {"chat_id", chat}}.dump(),
                    "application/json");
  ASSERT_TRUE(again && again->status == 201);
  const auto messages =
      json::parse(client().Get("/api/chats/" + chat + "/", auth())->body)["messages"];
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["referenced_app_name"], "Zoom");

  auto removed = client().Delete("/api/chats/" + chat + "/", auth());
  ASSERT_TRUE(removed && removed->status == 204);
  // Once deleted, the chat is unknown both to reading and to a second deletion.
  EXPECT_EQ(client().Get("/api/chats/" + chat + "/", auth())->status, 404);
  EXPECT_EQ(client().Delete("/api/chats/" + chat + "/", auth())->status, 404);
}

TEST_F(AskApiTest, RefusesWhatItCannotAnswer) {
  struct Case {
    const char* path;
    std::string body;
    bool signed_in;
    int status;
  };
  // Each case has one thing wrong. The first carries a valid message, so only the missing token
  // can cause its 401, and "chat-99" cannot exist on a back end that has just started.
  for (const Case& c : {Case{"/api/chats/stream/", R"({"message":"hi"})", false, 401},
                        Case{"/api/chats/stream/", R"({"message":""})", true, 400},
                        Case{"/api/chats/stream/", "not json", true, 400},
                        Case{"/api/chats/", R"({"message":"hi","chat_id":"chat-99"})", true, 404},
                        Case{"/api/chats/stream/cancel", "{}", true, 400}}) {
    auto res = client().Post(c.path, c.signed_in ? auth() : httplib::Headers{}, c.body,
                             "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
  }
}

}  // namespace
}  // namespace dev_backend
