// Tests of the development back end's chat attachments (the kinds taken, the refusals and their
// reasons) and of the tool-authorisation flow's confirmation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

using json = nlohmann::json;

// Gives each test a fresh back end, so a flow confirmed in one test is unknown in the next.
class AttachmentsArcadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevBackendOptions options;
    options.data_dir = dir_;
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }
  void TearDown() override {
    // Stopped before its data directory is deleted from under it.
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  httplib::Headers auth() const {
    return {{"Authorization", "Token " + backend_->options().dev_token}};
  }
  // Sends one form part named "file". The arguments come as content, name, type, while the cases
  // below list name, type, content.
  httplib::Result attach(const std::string& content, const std::string& name,
                         const std::string& type, const httplib::Headers& headers) {
    return client().Post("/api/chats/attachments/", headers,
                         httplib::MultipartFormDataItems{{"file", content, name, type}});
  }
  httplib::Result confirm(const std::string& body, const httplib::Headers& headers) {
    return client().Post("/api/integrations/arcade-verify-confirm/", headers, body,
                         "application/json");
  }

  // The process id keeps test programs running at the same time out of each other's data.
  const std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("attachments-test-" + std::to_string(::getpid()));
  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
};

TEST_F(AttachmentsArcadeTest, TakesTheChatsKindsAndRefusesOthersWithAReason) {
  struct Case {
    std::string name, type, content;
    int status;
    std::string detail;
  };
  // Accepted and refused kinds, then the two size limits. The text file shows that a charset
  // parameter does not spoil the match. The huge file has 26,214,401 bytes, one more than 25 *
  // 1024 * 1024, and both size cases use an accepted type so that only the size can be the reason.
  const Case cases[] = {
      {"agenda.pdf", "application/pdf", "%PDF-1.4", 201, ""},
      {"board.png", "image/png", "\x89PNG", 201, ""},
      {"log.jsonl", "application/x-ndjson", "{}\n", 201, ""},
      {"notes.txt", "text/plain; charset=utf-8", "hi", 201, ""},
      {"tool.sh", "application/x-sh", "#!/bin/sh", 415, "Files of this kind cannot be attached."},
      {"blob", "application/octet-stream", "x", 415, "Files of this kind cannot be attached."},
      {"empty.pdf", "application/pdf", "", 400, "The submitted file is empty."},
      {"huge.pdf", "application/pdf", std::string(25u * 1024 * 1024 + 1, 'x'), 413,
       "The file is larger than 25 MB."},
  };
  // Refusals must be JSON as well, since the body is parsed before the status decides which fields
  // to compare.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = attach(c.content, c.name, c.type, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const auto body = json::parse(res->body);
    if (c.status == 201) {
      EXPECT_EQ(body["original_filename"], c.name);
      EXPECT_EQ(body["size"], c.content.size());
      EXPECT_TRUE(body["id"].is_string());
    } else {
      EXPECT_EQ(body["detail"], c.detail);
    }
  }
  // The kind and size are acceptable here, so the 401 can only come from the missing token.
  auto none = attach("x", "a.pdf", "application/pdf", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
}

TEST_F(AttachmentsArcadeTest, AFlowIsConfirmedOnceForTheSignedInUser) {
  auto signed_out = confirm(R"({"flow_id":"f-1"})", {});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 401);

  // The signed-out attempt must not have used up the flow: the same id still succeeds here, and
  // only the repeat after it gets 409.
  auto first = confirm(R"({"flow_id":"f-1"})", auth());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(json::parse(first->body), json({{"status", "connected"}, {"flow_id", "f-1"}}));
  auto again = confirm(R"({"flow_id":"f-1"})", auth());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);

  // The browser half, with the session cookie of a JSON request.
  auto browser =
      confirm(R"({"flow_id":"f-2"})",
              {{"Cookie", std::string(kDevSessionCookie) + "=" + backend_->options().dev_token}});
  // A second flow id is needed, because "f-1" is already confirmed and would give 409 whatever the
  // cookie.
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->status, 200);

  // A missing, empty or non-string flow id and a body that is not JSON are all the caller's error,
  // 400.
  for (const auto* bad : {R"({})", R"({"flow_id":""})", R"({"flow_id":7})", "not json"}) {
    SCOPED_TRACE(bad);
    auto res = confirm(bad, auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
  }
}

}  // namespace
}  // namespace dev_backend
