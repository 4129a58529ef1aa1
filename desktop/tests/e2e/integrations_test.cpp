// Connecting a calendar and an integration from the real program against the development back
// end: the dashboard's panel and the settings' integrations ask for the connection, the user's
// "browser" (a script that fetches the address) loads the authorisation address on the
// development web host, which completes it, and the pages show both connected; the browser's
// return link, opened by a second launch, leaves the program on its dashboard.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "dev_backend/dev_backend.h"
#include "e2e/fetching_browser.h"
#include "e2e/program_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

class IntegrationsE2E : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-integrations"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    e2e_test::install_fetching_browser(home_);
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
    fs::create_directories(home_ / "web");
    web_ = std::make_unique<dev_backend::WebHost>(
        home_ / "web", nullptr,
        [this](const std::string& flow) { return backend_->open_authorization(flow); });
    try {
      web_->start(3118);
    } catch (const std::exception&) {
      GTEST_SKIP() << "port 3118 is taken on this machine";
    }
    write_signed_in_record();
  }
  void TearDown() override {
    web_.reset();
    e2e_test::ProgramFixture::TearDown();
  }

  bool wait_until(const std::string& expression, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return page("main", "return !!(" + expression + ");") == true; },
                      limit);
  }
  bool click_button(const std::string& text, const std::string& scope) {
    return wait_until("(() => { const b = Array.from(document.querySelectorAll(" +
                      json(scope + " button").dump() +
                      ")).find(b => !b.disabled && b.textContent.trim() === " + json(text).dump() +
                      "); if (b) b.click(); return b; })()");
  }
  // The bodies of the POST requests to `path` the back end received.
  std::vector<json> bodies(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : backend_->requests())
      if (r.method == "POST" && r.path == path) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }

  std::unique_ptr<dev_backend::WebHost> web_;
};

TEST_F(IntegrationsE2E, ACalendarAndAnIntegrationConnectThroughTheBrowser) {
  with_program([&] {
    const std::string panel = "document.querySelector('[data-testid=calendar-panel]')";
    ASSERT_TRUE(wait_until(panel + "?.dataset.state === 'idle'"))
        << page("main", "return document.body.innerText;").dump();
    ASSERT_TRUE(click_button("Connect Google Calendar", "[data-testid=calendar-panel]"));

    // The browser loaded the authorisation address the service handed out.
    ASSERT_TRUE(eventually([&] { return e2e_test::browser_opened().size() == 1; }));
    const auto opened = e2e_test::browser_opened()[0];
    EXPECT_EQ(opened.rfind("0 http://127.0.0.1:3118/__dev/authorize?flow=", 0), 0u) << opened;
    const auto asked = bodies("/api/calendar/authorize/");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], json({{"provider", "google"}, {"source", "desktop"}}));

    // The browser's way back to the program: a second launch with the return link.
    const std::string command =
        std::string(PELLIX_BIN) + " 'pellix://calendar-connected' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(wait_until(panel + "?.dataset.state === 'connected'"))
        << page("main", "return document.body.innerText;").dump();
    EXPECT_TRUE(wait_until(panel + ".textContent.includes('Google Calendar is connected')"));
    EXPECT_TRUE(wait_until("location.pathname === '/'"));

    // An integration from the settings.
    page("main", "document.querySelector('nav a[href=\"/settings\"]').click(); return true;");
    const std::string slack = "document.querySelector('[data-integration=slack]')";
    ASSERT_TRUE(wait_until(slack + "?.dataset.state === 'not_connected'"))
        << page("main", "return document.body.innerText;").dump();
    ASSERT_TRUE(click_button("Connect", "[data-integration=slack]"));
    ASSERT_TRUE(eventually([&] { return e2e_test::browser_opened().size() == 2; }));
    const auto asked_slack = bodies("/api/integration-registry/slack/connect/");
    ASSERT_EQ(asked_slack.size(), 1u);
    EXPECT_EQ(asked_slack[0], json({{"source", "desktop"}}));
    ASSERT_TRUE(wait_until(slack + "?.dataset.state === 'connected'"))
        << page("main", "return document.body.innerText;").dump();
    EXPECT_TRUE(wait_until(slack + ".textContent.includes('Connected')"));
  });
  ASSERT_FALSE(HasFatalFailure());

  // The service has both.
  httplib::Client api("127.0.0.1", backend_->port());
  const httplib::Headers auth{{"Authorization", "Token pellix-dev-token"}};
  auto me = api.Get("/api/users/me/", auth);
  ASSERT_TRUE(me && me->status == 200);
  EXPECT_EQ(json::parse(me->body)["calendar_provider"], "google");
  auto registry = api.Get("/api/integration-registry/", auth);
  ASSERT_TRUE(registry && registry->status == 200);
  const auto entries = json::parse(registry->body)["results"];
  for (const auto& e : entries) {
    if (e["id"] == "slack") {
      EXPECT_EQ(e["status"], "connected");
    }
  }
}

}  // namespace
