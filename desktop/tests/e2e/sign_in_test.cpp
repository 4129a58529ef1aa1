// Signing in from the real program under Xvfb against the development back end: the main
// page asks for a desktop code, opens the approval page in the "browser" (a handler script
// that records the URL), the user approves it, the page's polling completes the sign-in; the
// sign-in survives a restart, and signing out returns to the sign-in screen.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "support/back_end.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class SignIn : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-sign-in"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    // The user's browser: records the URL it was asked to open.
    write_text(home_ / "browser.sh", "#!/bin/sh\nprintf '%s' \"$1\" > " + (home_ / "url").string() +
                                         ".tmp && mv " + (home_ / "url").string() + ".tmp " +
                                         (home_ / "url").string() + "\n");
    fs::permissions(home_ / "browser.sh", fs::perms::owner_all);
    write_text(home_ / "data" / "applications" / "pellix-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                   (home_ / "browser.sh").string() + " %u\nMimeType=x-scheme-handler/http;\n");
    write_text(home_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=pellix-test-browser.desktop\n");

    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  // Waits until the main page shows a button with exactly `text`, clicking it when asked.
  bool wait_for_button(const std::string& text, bool click) {
    std::string find =
        "const b = Array.from(document.querySelectorAll('button'))"
        ".find(b => b.textContent.trim() === " +
        json(text).dump() + ");";
    const bool shown = e2e_test::eventually(
        [&] {
          return page("main", find + (click ? "if (b) b.click();" : "") + "return !!b;") == true;
        },
        std::chrono::seconds(60));
    // What the user saw instead, so that a failure says where the sign-in stopped.
    if (!shown) {
      ADD_FAILURE() << "no button \"" << text << "\"; the main page shows: "
                    << page("main", "return location.href + ' | ' + document.body.innerText;");
    }
    return shown;
  }
};

TEST_F(SignIn, ThroughTheBrowserApprovalStaysSignedInAcrossStartsAndSignsOut) {
  with_program([&] {
    ASSERT_TRUE(wait_for_button("Sign In with Browser", true));
    // The browser was asked to open the approval page with the one-time code.
    (void)e2e_test::eventually([&] { return fs::exists(home_ / "url"); });
    std::string url = read_text(home_ / "url");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        url, m, std::regex(R"(^http://127\.0\.0\.1:3118/auth/desktop\?code=([^&#]+))")))
        << url;
    // The signed-in user approves it in the browser.
    pellix_test::approve_sign_in(*backend_, m[1].str());
    if (HasFatalFailure()) return;
    // The page's polling completes the sign-in: the signed-in page offers to sign out.
    EXPECT_TRUE(wait_for_button("Sign out", false));
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(fs::exists(home_ / "data" / "com.pellix.io" / "pellix_auth.json"));

  // Started again: still signed in; signing out returns to the sign-in screen.
  with_program([&] {
    ASSERT_TRUE(wait_for_button("Sign out", true));
    EXPECT_TRUE(wait_for_button("Sign In with Browser", false));
  });
}

}  // namespace
