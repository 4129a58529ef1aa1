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
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "dev_backend/dev_backend.h"
#include "setup/app_builder.h"
#include "shell/gtk.h"
#include "shell/plugins/dialog.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!shell::gtk::display_available()) GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
    home_ = fs::temp_directory_path() / ("pellix-sign-in-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    for (const char* dir : {"runtime", "data", "config", "cache", "backend"}) {
      fs::create_directories(home_ / dir);
    }
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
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
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
    ::setenv("APP_ENV", "development", 1);

    pellix::dev_backend::DevBackendOptions options;
    options.data_dir = home_ / "backend";
    backend_ = std::make_unique<pellix::dev_backend::DevBackend>(options);
    // The local back end's address is fixed: 127.0.0.1:8000.
    if (backend_->start(8000) != 8000) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  void TearDown() override {
    if (backend_) backend_->stop();
    fs::remove_all(home_);
  }

  void with_program(const std::function<void(const shell::AppHandle&)>& checks) {
    auto built = app_lib::build_app(shell::gtk::make_backend(),
                                    std::make_shared<shell::plugins::HeadlessDialogs>());
    ASSERT_TRUE(built.ok()) << built.error().to_string();
    shell::App app = std::move(built).value();
    std::thread checker;
    app.run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
      if (event.kind != shell::RunEvent::Kind::ready) return;
      checker = std::thread([&, handle] {
        checks(handle);
        handle.exit(0);
      });
    });
    if (checker.joinable()) checker.join();
  }

  static json page(const shell::AppHandle& app, const std::string& body) {
    auto f = shell::gtk::call_page_function(
        app, "main",
        "if (location.protocol !== 'pellix-app:' || document.readyState !== 'complete') "
        "throw new Error('loading');" + body,
        json::object());
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return nullptr;
    auto r = f.get();
    return r.ok() ? r.value() : json(nullptr);
  }

  static bool wait_for_button(const shell::AppHandle& app, const std::string& text, bool click) {
    std::string find = "const b = Array.from(document.querySelectorAll('button'))"
                       ".find(b => b.textContent.trim() === " + json(text).dump() + ");";
    for (int i = 0; i < 240; ++i) {
      if (page(app, find + (click ? "if (b) b.click();" : "") + "return !!b;") == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }

  fs::path home_;
  std::unique_ptr<pellix::dev_backend::DevBackend> backend_;
};

TEST_F(SignIn, ThroughTheBrowserApprovalStaysSignedInAcrossStartsAndSignsOut) {
  with_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_button(app, "Sign In with Browser", true));
    // The browser was asked to open the approval page with the one-time code.
    for (int i = 0; i < 200 && !fs::exists(home_ / "url"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string url = read_text(home_ / "url");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(url, m, std::regex(R"(^http://127\.0\.0\.1:3118/auth/desktop\?code=([^&#]+))")))
        << url;
    // The signed-in user approves it in the browser.
    httplib::Client browser("127.0.0.1", 8000);
    auto approved = browser.Post("/api/auth/desktop-approve/",
                                 {{"Authorization", "Token pellix-dev-token"}},
                                 json{{"desktop_auth_token", m[1].str()}}.dump(), "application/json");
    ASSERT_TRUE(approved) << "no answer from the back end";
    ASSERT_EQ(approved->status, 200) << approved->body;
    // The page's polling completes the sign-in: the signed-in page offers to sign out.
    EXPECT_TRUE(wait_for_button(app, "Sign out", false));
  });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(fs::exists(home_ / "data" / "com.pellix.io" / "pellix_auth.json"));

  // Started again: still signed in; signing out returns to the sign-in screen.
  with_program([&](const shell::AppHandle& app) {
    ASSERT_TRUE(wait_for_button(app, "Sign out", true));
    EXPECT_TRUE(wait_for_button(app, "Sign In with Browser", false));
  });
}

}  // namespace
