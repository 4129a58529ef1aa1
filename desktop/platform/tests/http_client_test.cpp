// The HTTP client's body sink against a loopback server: the body arrives in pieces, in order,
// without being kept in the answer; the cap bounds what the sink is handed; a sink that stops
// ends the request; a cut connection is an error, not a short success.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "testing/loopback_server.h"

namespace {

// 3 MiB of a pattern that shows any lost, doubled or reordered piece.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return out;
}

class HttpClientSink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Served in 64 KiB pieces; "/cut" announces the whole length and closes halfway.
    for (const char* path : {"/body", "/cut"}) {
      const bool cut = std::string(path) == "/cut";
      server_.server().Get(path, [this, cut](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            body_.size(), "application/octet-stream",
            [this, cut](size_t offset, size_t length, httplib::DataSink& sink) {
              if (cut && offset >= body_.size() / 2) return false;
              sink.write(body_.data() + offset, std::min<size_t>(length, 65536));
              return true;
            });
      });
    }
    auto http = platform::HttpClient::create({});
    ASSERT_TRUE(http.ok());
    http_ = *http;
  }
  platform::HttpRequest request(const std::string& path) {
    platform::HttpRequest r;
    r.url = server_.base_url() + path;
    r.max_body = 8u << 20;
    r.body_sink = [this](std::string_view piece) {
      received_.append(piece);
      ++pieces_;
      return pieces_ < stop_after_;
    };
    return r;
  }

  const std::string body_ = pattern(3u << 20);
  pellix_test::LoopbackServer server_;
  std::shared_ptr<platform::HttpClient> http_;
  std::string received_;
  std::size_t pieces_ = 0;
  std::size_t stop_after_ = SIZE_MAX;
};

TEST_F(HttpClientSink, TheBodyGoesToTheSinkInOrderAndNotIntoTheAnswer) {
  auto answer = http_->send(request("/body"));
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_GT(pieces_, 1u);
  EXPECT_TRUE(received_ == body_) << "received " << received_.size() << " bytes";
}

TEST_F(HttpClientSink, CapStopAndCutConnectionAreErrors) {
  struct Case {
    const char* name;
    const char* path;
    std::uint64_t max_body;
    std::size_t stop_after;
    platform::HttpError::Kind kind;
  };
  using Kind = platform::HttpError::Kind;
  const Case cases[] = {
      {"over the cap", "/body", (1u << 20) + 1, SIZE_MAX, Kind::too_large},
      {"the sink stops", "/body", 8u << 20, 3, Kind::other},
      {"cut connection", "/cut", 8u << 20, SIZE_MAX, Kind::other},
  };
  for (const auto& c : cases) {
    received_.clear();
    pieces_ = 0;
    stop_after_ = c.stop_after;
    auto r = request(c.path);
    r.max_body = c.max_body;
    auto answer = http_->send(r);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().message;
    EXPECT_LT(received_.size(), body_.size()) << c.name;
    EXPECT_LE(received_.size(), c.max_body) << c.name;
    EXPECT_EQ(received_, body_.substr(0, received_.size())) << c.name;
  }
}

// A request without a body (a finalize, a discard) names no content type; one with a body keeps
// the type its caller gave.
TEST(HttpClientHeaders, ABodilessRequestNamesNoContentType) {
  pellix_test::LoopbackServer server;
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.push_back(req.method + " " +
                   (req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-"));
    res.status = 200;
  };
  server.server().Patch("/m", record);
  server.server().Delete("/m", record);
  server.server().Post("/m", record);
  auto http = platform::HttpClient::create({});
  ASSERT_TRUE(http.ok());
  for (const char* method : {"PATCH", "DELETE", "POST"}) {
    platform::HttpRequest r;
    r.method = method;
    r.url = server.base_url() + "/m";
    ASSERT_TRUE((*http)->send(r).ok()) << method;
  }
  platform::HttpRequest json;
  json.method = "POST";
  json.url = server.base_url() + "/m";
  json.headers = {{"Content-Type", "application/json"}};
  json.body = "{}";
  ASSERT_TRUE((*http)->send(json).ok());
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"PATCH -", "DELETE -", "POST -", "POST application/json"}));
}

}  // namespace
