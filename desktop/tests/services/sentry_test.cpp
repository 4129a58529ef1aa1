#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "sentry_integration/crash_handler.h"
#include "sentry_integration/dsn.h"
#include "sentry_integration/sentry_integration.h"
#include "testing/eventually.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

namespace si = app_lib::sentry_integration;
using nlohmann::json;
using pellix_test::LoopbackServer;

struct Envelope {
  json header;
  json item;
  json event;
};

Envelope parse_envelope(const std::string& body) {
  std::istringstream in(body);
  std::string header, item, payload;
  std::getline(in, header);
  std::getline(in, item);
  std::getline(in, payload);
  return {json::parse(header), json::parse(item), json::parse(payload)};
}

class Ingest : public LoopbackServer {
 public:
  Ingest() {
    server().Post(R"(/api/(\d+)/envelope/)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id":"x"})", "application/json");
    });
  }
  std::string dsn(const std::string& project = "42") const {
    return "http://publickey@127.0.0.1:" + std::to_string(port()) + "/" + project;
  }
  Envelope envelope(std::size_t index) const { return parse_envelope(requests().at(index).body); }
};

class SentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    si::shutdown();
    si::configure(
        {.http = platform::HttpClient::create_default(), .crash_dir = {}, .defaults = {}});
  }
  void TearDown() override { si::shutdown(); }
};

TEST(DsnTest, ParsesAndRefuses) {
  auto dsn = si::parse_dsn("https://abc:def@o1.ingest.example.com:8443/prefix/sub/1234");
  ASSERT_TRUE(dsn.ok()) << dsn.error();
  EXPECT_EQ(dsn->public_key, "abc");
  EXPECT_EQ(dsn->secret_key, "def");
  EXPECT_EQ(dsn->host, "o1.ingest.example.com");
  EXPECT_EQ(dsn->port, 8443);
  EXPECT_EQ(dsn->project_id, "1234");
  EXPECT_EQ(dsn->envelope_url(),
            "https://o1.ingest.example.com:8443/prefix/sub/api/1234/envelope/");
  EXPECT_EQ(si::parse_dsn("http://k@host/5")->envelope_url(), "http://host/api/5/envelope/");

  struct Case {
    const char* text;
    const char* reason;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "empty"},
           {"   ", "blanks"},
           {"not a dsn", "blanks"},
           {"notadsn", "no scheme"},
           {"ftp://k@host/1", "unsupported scheme"},
           {"https://host/1", "no public key"},
           {"https://@host/1", "no public key"},
           {"https://k@host", "no project id"},
           {"https://k@host/", "no project id"},
           {"https://k@/1", "no host"},
           {"https://k@host:0/1", "invalid port"},
           {"https://k@host:99999/1", "invalid port"},
           {"https://k@host/1?x=y", "query"},
       }) {
    auto result = si::parse_dsn(c.text);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.text << ": " << result.error();
  }
}

TEST_F(SentryTest, EmptyAndInvalidDsnKeepTheEarlierClient) {
  Ingest ingest;
  ASSERT_TRUE(si::init(ingest.dsn(), "r", "e", "desktop").ok());
  auto first = si::current_client();

  auto empty = si::init("", "r", "e", "desktop");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Sentry DSN is empty");
  // A DSN of blanks is not empty: it goes to the parser.
  auto blank = si::init("  ", "r", "e", "desktop");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().rfind("Invalid Sentry DSN: ", 0), 0u) << blank.error();
  auto no_project = si::init("https://key@host", "r", "e", "desktop");
  EXPECT_EQ(no_project.error().rfind("Invalid Sentry DSN: ", 0), 0u);

  EXPECT_EQ(si::current_client(), first);
  EXPECT_FALSE(first->closed());
}

TEST_F(SentryTest, EnvelopeCarriesScopeOptionsAndAuth) {
  Ingest ingest;
  // Release and environment pass unchanged, the empty text included.
  ASSERT_TRUE(si::init(ingest.dsn(), "pellix@1.1.0", "", "desktop").ok());
  si::set_user_context("u-1", std::nullopt, "");
  for (int i = 0; i < 120; ++i) si::add_breadcrumb({"test", "crumb " + std::to_string(i)});
  auto id = si::capture_message("capture failed", si::Level::warning, {{"stage", "mic"}});
  ASSERT_EQ(id.size(), 32u);
  ASSERT_TRUE(ingest.wait_for_requests(1));

  auto request = ingest.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/42/envelope/");
  EXPECT_EQ(request.header("Content-Type"), "application/x-sentry-envelope");
  auto auth = request.header("X-Sentry-Auth");
  EXPECT_EQ(auth.rfind("Sentry sentry_version=7, ", 0), 0u) << auth;
  EXPECT_NE(auth.find("sentry_key=publickey"), std::string::npos) << auth;

  auto envelope = parse_envelope(request.body);
  EXPECT_EQ(envelope.header["event_id"], id);
  EXPECT_EQ(envelope.header["dsn"], ingest.dsn());
  EXPECT_EQ(envelope.item["type"], "event");
  const json& event = envelope.event;
  EXPECT_EQ(envelope.item["length"], event.dump().size());
  EXPECT_EQ(event["event_id"], id);
  EXPECT_EQ(event["level"], "warning");
  EXPECT_EQ(event["message"]["formatted"], "capture failed");
  EXPECT_EQ(event["release"], "pellix@1.1.0");
  EXPECT_EQ(event["environment"], "");
  EXPECT_EQ(event["tags"], json({{"build_target", "desktop"}, {"stage", "mic"}}));
  // Absent members stay out; an empty text is kept as given; no address is collected.
  EXPECT_EQ(event["user"], json({{"id", "u-1"}, {"email", ""}}));
  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 20");
  EXPECT_EQ(crumbs.back()["message"], "crumb 119");
  EXPECT_TRUE(event["contexts"].contains("os"));
  EXPECT_FALSE(event["threads"]["values"][0]["stacktrace"]["frames"].empty());
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_EQ(event.dump().find("ip_address"), std::string::npos);
}

TEST_F(SentryTest, ReinitReplacesTheClientAndKeepsTheUser) {
  Ingest first_ingest, second_ingest;
  ASSERT_TRUE(si::init(first_ingest.dsn(), "r1", "e", "first").ok());
  auto first = si::current_client();
  si::set_user_context("u-7", "ann", std::nullopt);
  si::capture_message("before", si::Level::info);

  ASSERT_TRUE(si::init(second_ingest.dsn("43"), "r2", "e", "second").ok());
  // The earlier client was closed after its queue was flushed.
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first_ingest.requests().size(), 1u);
  si::capture_message("after", si::Level::info);
  ASSERT_TRUE(second_ingest.wait_for_requests(1));
  auto event = second_ingest.envelope(0).event;
  EXPECT_EQ(event["tags"]["build_target"], "second");
  EXPECT_EQ(event["release"], "r2");
  EXPECT_EQ(event["user"], json({{"id", "u-7"}, {"username", "ann"}}));
  EXPECT_EQ(first_ingest.requests().size(), 1u);
}

TEST_F(SentryTest, UserSetBeforeInitIsNotKept) {
  Ingest ingest;
  si::set_user_context("early", "early", "early@example.com");
  ASSERT_TRUE(si::init(ingest.dsn(), "r", "e", "desktop").ok());
  si::capture_message("m", si::Level::error);
  ASSERT_TRUE(ingest.wait_for_requests(1));
  EXPECT_FALSE(ingest.envelope(0).event.contains("user"));
  // set_user_context replaces the whole user, it does not merge.
  si::set_user_context("a", "b", "c");
  si::set_user_context(std::nullopt, "only-name", std::nullopt);
  si::capture_message("m2", si::Level::error);
  ASSERT_TRUE(ingest.wait_for_requests(2));
  EXPECT_EQ(ingest.envelope(1).event["user"], json({{"username", "only-name"}}));
}

TEST_F(SentryTest, ShutdownFlushesAndIsBoundedByTheTimeout) {
  {
    Ingest ingest;
    ASSERT_TRUE(si::init(ingest.dsn(), "r", "e", "desktop").ok());
    for (int i = 0; i < 5; ++i) si::capture_message("queued", si::Level::error);
    si::shutdown();
    EXPECT_EQ(ingest.requests().size(), 5u);
  }
  // An ingest that never answers: shutdown gives up after the 2 s time-out instead of
  // waiting for the 30 s request time-out.
  std::atomic<bool> release{false};
  LoopbackServer stuck;
  stuck.server().Post(R"(.*)", [&release](const httplib::Request&, httplib::Response& res) {
    (void)pellix_test::eventually([&] { return release.load(); }, std::chrono::seconds(15));
    res.status = 200;
  });
  ASSERT_TRUE(
      si::init("http://k@127.0.0.1:" + std::to_string(stuck.port()) + "/1", "r", "e", "desktop")
          .ok());
  si::capture_message("stuck", si::Level::error);
  auto started = std::chrono::steady_clock::now();
  si::shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(si::capture_message("after shutdown", si::Level::error), "");
  release = true;
}

class CrashFileTest : public SentryTest,
                      public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(CrashFileTest, CrashIsWrittenAndSentAtNextStart) {
  auto [mode, expected_signal] = GetParam();
  pellix_test::TempDir temp;
  auto dir = temp / "crash";

  pid_t pid = 0;
  std::string dir_text = dir.string();
  char* argv[] = {const_cast<char*>(CRASH_PROBE_BIN), dir_text.data(), const_cast<char*>(mode),
                  nullptr};
  // Under ThreadSanitizer the probe's own SIGSEGV handler must get the signal, not the
  // sanitizer's (other builds ignore the variable).
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, 13) != "TSAN_OPTIONS=") env_text.emplace_back(*e);
  }
  const char* tsan = std::getenv("TSAN_OPTIONS");
  env_text.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + " handle_segv=0");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, CRASH_PROBE_BIN, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The process still dies of its signal after the file is written.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), expected_signal);

  auto record = si::read_crash_file(si::crash_file_path(dir));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->release, "probe-release");
  EXPECT_FALSE(record->frames.empty());

  Ingest ingest;
  si::configure({.http = platform::HttpClient::create_default(), .crash_dir = dir, .defaults = {}});
  ASSERT_TRUE(si::init(ingest.dsn(), "next-release", "e", "desktop").ok());
  ASSERT_TRUE(ingest.wait_for_requests(1));
  json event = ingest.envelope(0).event;
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "probe-release");
  EXPECT_EQ(event["environment"], "probe-env");
  const json& exception = event["exception"]["values"][0];
  EXPECT_FALSE(exception["mechanism"]["handled"].get<bool>());
  if (std::string(mode) == "segv") {
    EXPECT_EQ(exception["type"], "SIGSEGV");
    EXPECT_EQ(exception["mechanism"]["type"], "signalhandler");
  } else {
    EXPECT_EQ(exception["type"], "std::terminate");
    EXPECT_EQ(exception["value"], "worker gave up badly");
  }
  // Delivered: nothing is left to send again.
  si::shutdown();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    ADD_FAILURE() << "left over: " << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashFileTest,
                         ::testing::Values(std::make_pair("segv", SIGSEGV),
                                           std::make_pair("terminate", SIGABRT)));

}  // namespace
