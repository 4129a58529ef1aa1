// In the real program against the development back end: files attached to an Ask question
// reach the back end with the question, and links opened from a second launch never make the
// program act for the signed-in user on their own: the integration link waits for the user's
// click, and the sign-in approval and sign-in pages refuse a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "e2e/program_fixture.h"
#include "shell/plugins/dialog.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

class AskAttachmentsLinksE2E : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-ask-links"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
    write_signed_in_record();
  }

  shell::plugins::HeadlessDialogs& dialogs() {
    return dynamic_cast<shell::plugins::HeadlessDialogs&>(
        handle_->state<shell::plugins::Dialogs>());
  }
  bool wait_until(const std::string& expression,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] { return page("main", "return !!(" + expression + ");") == true; },
                      limit);
  }
  bool click(const std::string& selector) {
    return wait_until("(() => { const e = Array.from(document.querySelectorAll(" +
                      json(selector).dump() + ")).find(e => !e.disabled); if (e) e.click(); " +
                      "return e; })()");
  }
  bool click_button(const std::string& text) {
    return wait_until(
        "(() => { const b = Array.from(document.querySelectorAll('button')).find(b => "
        "!b.disabled && b.textContent.trim() === " +
        json(text).dump() + "); if (b) b.click(); return b; })()");
  }
  std::string text() {
    const json t = page("main", "return document.body.innerText;");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // The requests the back end received for `path` (of `method`; any method when empty, CORS
  // preflights included).
  std::vector<dev_backend::RecordedRequest> received(const std::string& path,
                                                     const std::string& method = "") const {
    std::vector<dev_backend::RecordedRequest> found;
    for (auto& r : backend_->requests())
      if (r.path == path && (method.empty() || r.method == method)) found.push_back(r);
    return found;
  }
  // Opens `link` the way a web page or another program does: a second launch with the link.
  void open_link(const std::string& link) {
    const std::string command = std::string(PELLIX_BIN) + " '" + link + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
};

TEST_F(AskAttachmentsLinksE2E, APdfAndAPngAttachedToAQuestionReachTheBackEnd) {
  const fs::path docs = home_ / "Documents";
  fs::create_directories(docs);
  const std::string pdf = "%PDF-1.4\n1 0 obj <<>> endobj\ntrailer <<>>\n%%EOF\n";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
  std::ofstream(docs / "Q3 plan.pdf", std::ios::binary) << pdf;
  std::ofstream(docs / "whiteboard.png", std::ios::binary) << png;
  std::ofstream(docs / "setup.sh") << "#!/bin/sh\n";

  with_program([&] {
    // The Ask page, once the window follows links.
    ASSERT_TRUE(wait_until("document.querySelector('nav a[href=\"/settings\"]')"));
    ASSERT_TRUE(eventually([&] {
      (void)handle_->emit("deep-link://new-url", json::array({"pellix://ask-pellix"}));
      return page("main", "return !!document.querySelector('[data-testid=chat-attach]');") == true;
    })) << text();
    dialogs().script({.confirmed = false,
                      .paths = {docs / "Q3 plan.pdf", docs / "whiteboard.png", docs / "setup.sh"}});
    ASSERT_TRUE(click("[data-testid=chat-attach]"));
    const auto shown = dialogs().shown();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(shown.back().open.multiple);
    ASSERT_EQ(shown.back().open.filters.size(), 1u);
    EXPECT_EQ(shown.back().open.filters[0].name, "Supported Files");
    EXPECT_EQ(shown.back().open.filters[0].extensions.size(), 17u);

    // Both files in the input under their names, each with its remove button; the script is
    // left out and the page says so.
    ASSERT_TRUE(wait_until(
        "(() => { const l = document.querySelector('ul[aria-label=Attachments]'); return l && "
        "l.textContent === 'Q3 plan.pdfwhiteboard.png' && l.querySelectorAll('button').length "
        "=== 2 && !l.querySelector('.animate-spin'); })()"))
        << text();
    EXPECT_TRUE(wait_until(
        "document.querySelector('[data-testid=attachment-problems]')?.textContent.includes("
        "'Not attached: setup.sh.')"));

    const auto uploads = received("/api/chats/attachments/", "POST");
    ASSERT_EQ(uploads.size(), 2u);
    std::vector<std::tuple<std::string, std::string, std::size_t>> parts;
    for (const auto& u : uploads) {
      ASSERT_EQ(u.parts.size(), 1u);
      parts.emplace_back(u.parts[0].filename, u.parts[0].content_type, u.parts[0].size);
    }
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts, (std::vector<std::tuple<std::string, std::string, std::size_t>>{
                         {"Q3 plan.pdf", "application/pdf", pdf.size()},
                         {"whiteboard.png", "image/png", png.size()}}));

    // The question carries both.
    page("main",
         "const t = document.querySelector('textarea'); Object.getOwnPropertyDescriptor("
         "HTMLTextAreaElement.prototype, 'value').set.call(t, 'What does the plan say?'); "
         "t.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    ASSERT_TRUE(click("button[aria-label=Send]"));
    ASSERT_TRUE(eventually([&] { return !received("/api/chats/", "POST").empty(); }));
    const json sent = json::parse(received("/api/chats/", "POST").back().body);
    EXPECT_EQ(sent["message"], "What does the plan say?");
    EXPECT_EQ(sent["attachment_ids"].size(), 2u) << sent.dump();
    EXPECT_TRUE(wait_until("!document.querySelector('ul[aria-label=Attachments]')"));
  });
}

TEST_F(AskAttachmentsLinksE2E, LinksFromASecondLaunchSendNothingUntilTheUserConfirms) {
  with_program([&] {
    ASSERT_TRUE(wait_until("document.querySelector('nav a[href=\"/settings\"]')"));

    // The integration link: what will be connected, and to which account; nothing sent.
    open_link("pellix://auth/arcade?flow_id=flow-from-a-page");
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=arcade-confirm]')?.textContent.includes("
                   "'It will be connected to dev@pellix.local.')"))
        << text();
    EXPECT_TRUE(text().find("Connection request: flow-from-a-page") != std::string::npos);
    EXPECT_TRUE(received("/api/integrations/arcade-verify-confirm/").empty());

    // The sign-in approval: a plain refusal, no Approve button, nothing sent.
    open_link("pellix://auth/desktop?code=code-from-a-page");
    ASSERT_TRUE(
        wait_until("location.pathname === '/auth/desktop' && document.querySelector('[data-testid="
                   "browser-only] h1')?.textContent === 'This page belongs in your browser'"))
        << text();
    EXPECT_TRUE(page("main",
                     "return !Array.from(document.querySelectorAll('button')).some(b => "
                     "/Approve/.test(b.textContent));") == true);
    // The sign-in page refuses a link too, and does not follow its redirect.
    open_link("pellix://login?redirectTo=%2Fauth%2Fdesktop%3Fcode%3Dx");
    ASSERT_TRUE(wait_until(
        "location.pathname === '/login' && document.querySelector('[data-testid=browser-only]')"));
    EXPECT_TRUE(received("/api/auth/desktop-approve/").empty());
    EXPECT_TRUE(received("/api/integrations/arcade-verify-confirm/").empty());
    ASSERT_TRUE(click_button("Go to Home"));
    ASSERT_TRUE(wait_until("location.pathname === '/'"));

    // Confirmed by the user, the flow is posted once and the page moves on to the settings.
    open_link("pellix://auth/arcade?flow_id=flow-of-mine");
    ASSERT_TRUE(
        wait_until("document.querySelector('[data-testid=arcade-confirm]')?.textContent.includes("
                   "'flow-of-mine')"));
    ASSERT_TRUE(click_button("Connect"));
    ASSERT_TRUE(wait_until("document.body.textContent.includes('Connected!')"));
    ASSERT_TRUE(wait_until("location.pathname === '/settings'"));
    const auto confirms = received("/api/integrations/arcade-verify-confirm/", "POST");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(json::parse(confirms[0].body), json({{"flow_id", "flow-of-mine"}}));
    EXPECT_TRUE(received("/api/auth/desktop-approve/").empty());
  });
}

// The account menu's links open in the user's browser (a stub that records each address); the
// menu's mail addresses go to the mail program the same way.
class AccountLinksE2E : public AskAttachmentsLinksE2E {
 protected:
  std::string name() const override { return "pellix-account-links"; }
  void SetUp() override {
    AskAttachmentsLinksE2E::SetUp();
    if (IsSkipped()) return;
    const fs::path browser = home_ / "browser.sh";
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (home_ / "urls").string()
                           << "\n";
    fs::permissions(browser, fs::perms::owner_all);
    fs::create_directories(home_ / "data" / "applications");
    std::ofstream(home_ / "data" / "applications" / "pellix-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    fs::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=pellix-test-browser.desktop\n"
           "x-scheme-handler/https=pellix-test-browser.desktop\n";
  }
  std::string opened() const {
    std::ifstream in(home_ / "urls");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  bool choose(const std::string& item) {
    return wait_until(
               "(() => { const t = document.querySelector('.pellix-account-menu button'); if (t && "
               "t.dataset.state !== 'open') t.dispatchEvent(new PointerEvent('pointerdown', "
               "{bubbles: true, cancelable: true, "
               "button: 0, pointerType: 'mouse'})); return document.querySelector("
               "'[data-link=" +
               item + "]'); })()") &&
           click("[data-link=" + item + "]");
  }
};

TEST_F(AccountLinksE2E, TheHelpCentreAndTheLegalPagesOpenInTheBrowser) {
  with_program([&] {
    ASSERT_TRUE(wait_until("document.querySelector('.pellix-account-menu button')"));
    ASSERT_TRUE(choose("help"));
    EXPECT_TRUE(eventually([&] {
      return opened().find("https://feedback.pellix.io/en/help\n") != std::string::npos;
    })) << opened();
    ASSERT_TRUE(choose("privacy"));
    EXPECT_TRUE(eventually([&] {
      return opened().find("https://pellix.io/privacy\n") != std::string::npos;
    })) << opened();
    // The page stays the program's own.
    EXPECT_EQ(page("main", "return location.protocol;"), "pellix-app:");
  });
}

}  // namespace
