// Tests of the account's connections in the development back end: the integration registry and
// the calendar, connected by opening the authorisation address on the web host, once; the
// profile's calendar flag; and the refusals of malformed or unsigned requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_backend/dev_backend.h"

namespace dev_backend {
namespace {

using json = nlohmann::json;

// Two servers run side by side: the back end on port_ answers the API, and the web host on
// web_port_ serves the address a browser would open. The web host hands the flow from that address
// to the back end through the callback given in SetUp, so one opened page changes what the API
// reports next.
class IntegrationsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "out");
    // The callback reads backend_ when it is called, not when it is made, which lets the web host
    // exist before the back end. Nothing may open an authorisation address until SetUp has filled
    // backend_.
    web_ = std::make_unique<WebHost>(dir_ / "out", nullptr, [this](const std::string& flow) {
      return backend_->open_authorization(flow);
    });
    // The web host has to start first, because its port becomes part of web_app_base_url in the
    // back end's options.
    web_port_ = web_->start();
    DevBackendOptions options;
    options.data_dir = dir_ / "data";
    options.web_app_base_url = "http://127.0.0.1:" + std::to_string(web_port_);
    backend_ = std::make_unique<DevBackend>(options);
    port_ = backend_->start();
  }
  void TearDown() override {
    // The web host goes first because its callback dereferences backend_.
    web_.reset();
    backend_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  httplib::Result post(const std::string& path, const std::string& body) const {
    httplib::Client c("127.0.0.1", port_);
    return c.Post(path, auth(), body, "application/json");
  }
  json get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(path, auth());
    EXPECT_TRUE(res && res->status == 200) << path;
    return res ? json::parse(res->body) : json();
  }
  // Fetches the registry anew on each call, so a result always reflects the present state. An
  // unknown id gives "missing", which makes a failed comparison readable.
  std::string status_of(const std::string& id) const {
    const auto registry = get("/api/integration-registry/");
    for (const auto& e : registry["results"])
      if (e["id"] == id) return e["status"];
    return "missing";
  }
  // Opens an authorisation address the way the user's browser does.
  httplib::Result open(const std::string& url) const {
    const std::string prefix = "http://127.0.0.1:" + std::to_string(web_port_);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(url.rfind(prefix + kDevAuthorizePath + "?flow=", 0), 0u) << url;
    httplib::Client c("127.0.0.1", web_port_);
    // The client already knows host and port, so only the path and query are passed on.
    return c.Get(url.substr(prefix.size()));
  }
  httplib::Headers auth() const {
    return {{"Authorization", "Token " + backend_->options().dev_token}};
  }

  // The process id keeps parallel runs apart. Tests within one process share the path, so TearDown
  // must empty it for the next one.
  const std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                                     ("integrations-api-test-" + std::to_string(::getpid()));
  std::unique_ptr<WebHost> web_;
  std::unique_ptr<DevBackend> backend_;
  int port_ = 0;
  int web_port_ = 0;
};

TEST_F(IntegrationsApiTest, AnIntegrationConnectsWhenItsAddressIsOpenedOnce) {
  const auto registry = get("/api/integration-registry/")["results"];
  ASSERT_GE(registry.size(), 3u);
  EXPECT_EQ(status_of("slack"), "not_connected");
  EXPECT_EQ(status_of("google_drive"), "connected");
  for (const auto& e : registry) {
    EXPECT_TRUE(e["name"].is_string() && e["icon"].is_string()) << e;
  }

  auto res = post("/api/integration-registry/slack/connect/", R"({"source":"desktop"})");
  ASSERT_TRUE(res && res->status == 200);
  const std::string url = json::parse(res->body)["authorization_url"];
  // Asking is not connecting: only the opened address is the user's consent.
  EXPECT_EQ(status_of("slack"), "not_connected");

  auto page = open(url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Slack connected"), std::string::npos);
  EXPECT_EQ(status_of("slack"), "connected");
  // Consent for one integration must leave the others alone.
  EXPECT_EQ(status_of("hubspot"), "not_connected");

  // The first opening used up the flow, so the same address is now unknown.
  auto again = open(url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);

  // This calls the back end's own reset, not the pointer's: the server keeps running on the same
  // port and only its connections return to their initial state.
  backend_->reset();
  EXPECT_EQ(status_of("slack"), "not_connected");
}

TEST_F(IntegrationsApiTest, TheCalendarShowsInTheProfileAndAProgramConnectionReturnsToIt) {
  auto me = get("/api/users/me/");
  EXPECT_EQ(me["has_calendar_integration"], false);
  // On a non-const json a missing key also reads as null, so this accepts an absent field as well
  // as an explicit null.
  EXPECT_TRUE(me["calendar_provider"].is_null());

  auto res = post("/api/calendar/authorize/", R"({"provider":"outlook","source":"desktop"})");
  ASSERT_TRUE(res && res->status == 200);
  auto page = open(json::parse(res->body)["authorization_url"]);
  ASSERT_TRUE(page && page->status == 200);
  // A flow started with source "desktop" ends on a page that redirects to the program's own URL
  // scheme.
  EXPECT_NE(page->body.find("url=pellix://calendar-connected"), std::string::npos);

  me = get("/api/users/me/");
  EXPECT_EQ(me["has_calendar_integration"], true);
  EXPECT_EQ(me["calendar_provider"], "outlook");

  // A connection started in the browser stays there.
  res = post("/api/calendar/authorize/", R"({"provider":"google","source":"web"})");
  ASSERT_TRUE(res && res->status == 200);
  page = open(json::parse(res->body)["authorization_url"]);
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_EQ(page->body.find("pellix://"), std::string::npos);
  // The profile holds one provider: connecting google replaces outlook.
  EXPECT_EQ(get("/api/users/me/")["calendar_provider"], "google");
}

TEST_F(IntegrationsApiTest, RefusesUnsignedMalformedAndUnknownRequests) {
  struct Case {
    std::string method, path, body;
    bool signed_in;
    int status;
  };
  // Unsigned rows carry otherwise valid requests, so only the missing token can explain their 401.
  // An unknown integration is part of the path and gives 404, while an unknown provider is a body
  // value and gives 400.
  const Case cases[] = {
      {"GET", "/api/integration-registry/", "", false, 401},
      {"POST", "/api/integration-registry/slack/connect/", R"({"source":"desktop"})", false, 401},
      {"POST", "/api/calendar/authorize/", R"({"provider":"google","source":"desktop"})", false,
       401},
      {"POST", "/api/integration-registry/", "{}", true, 405},
      {"GET", "/api/calendar/authorize/", "", true, 405},
      {"POST", "/api/integration-registry/slack/connect/", "not json", true, 400},
      {"POST", "/api/integration-registry/slack/connect/", "{}", true, 400},
      {"POST", "/api/integration-registry/slack/connect/", R"({"source":"mobile"})", true, 400},
      {"POST", "/api/integration-registry/teams/connect/", R"({"source":"desktop"})", true, 404},
      {"POST", "/api/calendar/authorize/", R"({"provider":"yahoo","source":"desktop"})", true, 400},
      {"POST", "/api/calendar/authorize/", R"({"source":"desktop"})", true, 400},
  };
  httplib::Client c("127.0.0.1", port_);
  for (const auto& k : cases) {
    const auto headers = k.signed_in ? auth() : httplib::Headers{};
    auto res = k.method == "GET" ? c.Get(k.path, headers)
                                 : c.Post(k.path, headers, k.body, "application/json");
    // Without an answer there is no status to read, so this ends the test, whereas a wrong status
    // below lets the remaining rows run.
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.method << " " << k.path << " " << k.body;
  }
  // An address nobody handed out connects nothing.
  auto page = open("http://127.0.0.1:" + std::to_string(web_port_) + kDevAuthorizePath +
                   "?flow=0123456789abcdef");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  // Checked last, so it also shows that none of the refused calendar requests above left a
  // connection behind.
  EXPECT_EQ(get("/api/users/me/")["has_calendar_integration"], false);
}

}  // namespace
}  // namespace dev_backend
