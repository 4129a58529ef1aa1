// The real program under Xvfb as a user meets it after start: its windows carry the product's
// icon and name, links of the program's schemes opened on the desktop reach the running program
// and move the main window's page without a reload (the small windows keep theirs), the top bar
// moves without a reload, a link to another site opens in the browser, and signing in or out in
// the main window reaches the pages of the other windows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "dev_backend/dev_backend.h"
#include "e2e/program_fixture.h"
#include "shell/plugins/desktop_entry.h"
#include "support/back_end.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using pellix_test::read_text;
using pellix_test::write_text;

namespace {

// Standard output of a shell command line (the test's own, fixed commands only).
std::string output_of(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
    out.append(buffer.data(), n);
  return out;
}

using e2e_test::eventually;

class StartUp : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-start-up"; }

  void SetUp() override {
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    // The user's browser: records each URL it was asked to open, one a line.
    write_text(home_ / "browser.sh",
               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + (home_ / "urls").string() + "\n");
    fs::permissions(home_ / "browser.sh", fs::perms::owner_all);
    write_text(home_ / "data" / "applications" / "pellix-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
                   (home_ / "browser.sh").string() +
                   " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_text(home_ / "config" / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/http=pellix-test-browser.desktop\n"
               "x-scheme-handler/https=pellix-test-browser.desktop\n");
  }

  std::string opened_urls() { return read_text(home_ / "urls"); }

  // The X window of this process named `title` (the visible main window).
  std::string main_window_id() {
    std::string id;
    eventually([&] {
      id = output_of("xdotool search --onlyvisible --pid " + std::to_string(::getpid()) +
                     " --name '^Pellix$' 2>/dev/null | head -n 1");
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      return !id.empty();
    });
    return id;
  }

  // Leaves a mark in the page of `label` that a reload would wipe out.
  void mark_page(const std::string& label) {
    page(label, "window.__pellixTestMark = 'still here'; return true;");
  }
  bool page_kept_mark(const std::string& label) {
    return page(label, "return window.__pellixTestMark === 'still here';") == true;
  }
};

TEST_F(StartUp, WindowsCarryTheProductIconAndAnUntitledDecoratedWindowItsName) {
  with_program([&] {
    // "main" has no title of its own in the configuration.
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->title().value_or(""), "Pellix");
    // What the window manager reads back from the X server.
    const std::string id = main_window_id();
    ASSERT_FALSE(id.empty()) << "no visible window named Pellix";
    const std::string props = output_of("xprop -id " + id + " _NET_WM_NAME WM_NAME");
    EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Pellix\""), std::string::npos) << props;
    EXPECT_NE(props.find("WM_NAME(STRING) = \"Pellix\""), std::string::npos) << props;
    // The icon as cardinals: width, height, then ARGB pixels, the brand orange among them.
    const std::string icon = output_of("xprop -id " + id + " -f _NET_WM_ICON 32c _NET_WM_ICON");
    EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = 256, 256, ", 0), 0u) << icon.substr(0, 200);
    EXPECT_NE(icon.find(", 4294926080"), std::string::npos) << "no #FF5F00 pixel";
  });
  // The engine keeps its data under the application's own folders.
  EXPECT_TRUE(fs::exists(home_ / "data" / "com.pellix.io" / "webkit"));
}

TEST_F(StartUp, ALinkOpenedOnTheDesktopReachesTheRunningProgramAndMovesMainWithoutAReload) {
  with_program([&] {
    // Start-up installed the program's entry and made it the handler of both schemes.
    const fs::path entry = home_ / "data" / "applications" / "com.pellix.io.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const std::string text = read_text(entry);
    EXPECT_EQ(shell::plugins::desktop_entry_value(text, "MimeType"),
              "x-scheme-handler/pellix;x-scheme-handler/com.pellix.io;");
    EXPECT_EQ(
        shell::plugins::desktop_entry_value(text, "Exec"),
        shell::plugins::quote_exec_arg(shell::plugins::current_executable().string()) + " %u");
    const std::string mimeapps = read_text(home_ / "config" / "mimeapps.list");
    EXPECT_NE(mimeapps.find("x-scheme-handler/pellix=com.pellix.io.desktop"), std::string::npos)
        << mimeapps;
    EXPECT_NE(mimeapps.find("x-scheme-handler/https=pellix-test-browser.desktop"),
              std::string::npos)
        << mimeapps;

    // Here the running program is this test, not the executable: the entry is pointed at the
    // real program, which hands the link over to this one like any second launch.
    std::string real = text;
    std::string exec_line = "Exec=" + shell::plugins::desktop_entry_value(text, "Exec");
    real.replace(real.find(exec_line), exec_line.size(),
                 "Exec=" + shell::plugins::quote_exec_arg(PELLIX_BIN) + " %u");
    write_text(entry, real);

    for (const char* label : {"main", "overlay"}) {
      mark_page(label);
    }
    auto main = handle_->window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(main->hide().ok());

    ASSERT_EQ(std::system("gio open 'pellix://settings?tab=audio' >/dev/null 2>&1"), 0);

    EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }));
    EXPECT_TRUE(eventually([&] {
      return page("main", "return location.pathname + location.search;") == "/settings?tab=audio";
    }));
    EXPECT_TRUE(page_kept_mark("main")) << "main was reloaded";
    // The overlay keeps its own page.
    EXPECT_EQ(page("overlay", "return location.pathname;"), "/overlay");
    EXPECT_TRUE(page_kept_mark("overlay")) << "overlay was reloaded";
  });
  const std::string log = read_text(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
  EXPECT_NE(log.find("Deep link from a second launch [\"pellix://settings\"]"), std::string::npos)
      << log;
}

// A launch without XDG_RUNTIME_DIR (a cron job, `sudo -u`, some remote shells), or with another
// one, finds the running program and hands over instead of running a second instance.
TEST_F(StartUp, ASecondLaunchFromAnotherEnvironmentHandsOverToTheRunningProgram) {
  with_program([&] {
    const std::string bin = shell::plugins::quote_exec_arg(PELLIX_BIN);
    for (const std::string& env : {std::string("env -u XDG_RUNTIME_DIR"),
                                   "env XDG_RUNTIME_DIR=" + (home_ / "cache").string()}) {
      EXPECT_EQ(std::system(
                    (env + " timeout 30 " + bin + " 'pellix://settings?from=other' >/dev/null 2>&1")
                        .c_str()),
                0)
          << env;
    }
    EXPECT_TRUE(eventually([&] {
      const std::string log = read_text(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
      std::size_t n = 0;
      for (auto at = log.find("Deep link from a second launch"); at != std::string::npos;
           at = log.find("Deep link from a second launch", at + 1)) {
        ++n;
      }
      return n == 2;
    }));
  });
}

TEST_F(StartUp, AClickOnALinkToAnotherSiteOpensItInTheBrowser) {
  with_program([&] {
    const std::string id = main_window_id();
    ASSERT_FALSE(id.empty());
    // A link over the whole page, clicked by the user with the pointer.
    page("main",
         "const a = document.createElement('a'); a.href = 'https://example.org/help?x=1';"
         "a.textContent = 'help'; a.style.cssText = "
         "'position:fixed;inset:0;z-index:99999;display:block';"
         "document.body.appendChild(a); return true;");
    ASSERT_EQ(std::system(("xdotool mousemove --window " + id + " 200 200 click 1").c_str()), 0);
    EXPECT_TRUE(eventually([&] {
      return opened_urls().find("https://example.org/help?x=1") != std::string::npos;
    })) << opened_urls();
    // The window stays on the program's own page.
    EXPECT_EQ(page("main", "return location.protocol;"), "pellix-app:");
  });
}

// Without a network (nothing answers at the back end's address) the version and update checks
// of the start leave one warning line; main's first focus checks again and adds no error line;
// nothing of it shows: main alone, on its page, with no alert.
TEST_F(StartUp, WithoutANetworkTheChecksLeaveOneWarningAndNothingOnScreen) {
  if (httplib::Client("127.0.0.1", 8000).Get("/")) GTEST_SKIP() << "port 8000 answers here";
  with_program([&] {
    ASSERT_TRUE(eventually([&] { return logged("[VersionCheck] Focus re-check failed: "); }));
    ASSERT_TRUE(eventually([&] { return logged("(checked again at the next start)"); },
                           std::chrono::seconds(40)));
    for (const char* label : {"overlay", "notification", "ask-pellix-panel"}) {
      auto w = handle_->window(label);
      ASSERT_TRUE(w);
      EXPECT_FALSE(w->is_visible().value_or(true)) << label;
    }
    EXPECT_EQ(page("main",
                   "return [...document.querySelectorAll('[role=alert]')]"
                   ".filter((e) => !e.hidden && e.getClientRects().length > 0).length;"),
              0);
  });
  const std::string log = read_text(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
  std::vector<std::string> said;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool check =
        line.find("VersionCheck") != std::string::npos || line.find("update") != std::string::npos;
    if (check &&
        (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos))
      said.push_back(line);
  }
  ASSERT_EQ(said.size(), 1u) << log;
  EXPECT_NE(said[0].find("[WARN] Min version check failed: Version check request failed: "),
            std::string::npos)
      << said[0];
}

// Signing in and out against the local development back end (fixed port 8000).
class StartUpSignedIn : public StartUp {
 protected:
  std::string name() const override { return "pellix-start-up-auth"; }
  void SetUp() override {
    StartUp::SetUp();
    if (IsSkipped()) return;
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  bool shows_button(const std::string& label, const std::string& text, bool click = false) {
    std::string find =
        "const b = Array.from(document.querySelectorAll('button'))"
        ".find(b => b.textContent.trim() === " +
        json(text).dump() + ");";
    // Sign-in and sign-out go through the back end and every window: give a loaded machine time.
    return eventually(
        [&] {
          return page(label, find + (click ? "if (b) b.click();" : "") + "return !!b;") == true;
        },
        std::chrono::seconds(30));
  }
};

TEST_F(StartUpSignedIn, SigningInAndOutInMainReachesThePagesOfTheOtherWindows) {
  with_program([&] {
    // A small window keeps its own page; its page hears "auth-state-changed" at the sign-in and
    // at the sign-out in main, without a reload.
    const char* kOther = "overlay";
    ASSERT_TRUE(eventually([&] {
      return page(kOther, "return !!document.querySelector('[data-overlay-window]');") == true;
    }));
    ASSERT_EQ(page(kOther,
                   "const b = window.__PELLIX_INTERNALS__; window.__authEvents = 0;"
                   "const handler = b.transformCallback(() => { window.__authEvents += 1; });"
                   "await b.invoke('plugin:event|listen', {event: 'auth-state-changed', "
                   "target: {kind: 'Any'}, handler}); return true;"),
              true);
    mark_page(kOther);
    const auto events = [&] {
      const auto n = page(kOther, "return window.__authEvents;");
      return n.is_number() ? n.get<int>() : -1;
    };
    const auto heard_more_than = [&](int count) {
      return eventually([&] { return events() > count; }, std::chrono::seconds(30));
    };

    ASSERT_TRUE(shows_button("main", "Sign In with Browser", true));
    ASSERT_TRUE(
        eventually([&] { return opened_urls().find("/auth/desktop?code=") != std::string::npos; }));
    std::smatch m;
    const std::string urls = opened_urls();
    ASSERT_TRUE(std::regex_search(urls, m, std::regex(R"(/auth/desktop\?code=([^&#\s]+))")))
        << urls;
    pellix_test::approve_sign_in(*backend_, m[1].str());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(shows_button("main", "Sign out"));
    ASSERT_TRUE(heard_more_than(0));
    const int after_sign_in = events();

    // Signing out in main reaches the other window too.
    ASSERT_TRUE(shows_button("main", "Sign out", true));
    EXPECT_TRUE(shows_button("main", "Sign In with Browser"));
    EXPECT_TRUE(heard_more_than(after_sign_in));
    EXPECT_TRUE(page_kept_mark(kOther));
    EXPECT_TRUE(page(kOther, "return !!document.querySelector('[data-overlay-window]');") == true)
        << "the small window keeps its own page";
  });
}

// Signed in from a stored record against the development back end: a link shows the page it
// names, the sign-in's return link shows the home page, the three small windows keep their own
// pages, and the top bar moves between pages; no page is loaded anew.
class StartUpStoredSignIn : public StartUp {
 protected:
  std::string name() const override { return "pellix-start-up-links"; }
  void SetUp() override {
    StartUp::SetUp();
    if (IsSkipped()) return;
    const fs::path dir = home_ / "data" / "com.pellix.io";
    fs::create_directories(dir);
    write_text(
        dir / "pellix_auth.json",
        R"({"auth_data":{"auth_token":null,"user_token":"pellix-dev-token","user_data":{"id":1}}})");
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
  }

  // The text of the main page's first-level heading once `path` shows (empty until then).
  std::string heading_at(const std::string& path) {
    std::string text;
    eventually([&] {
      // The exported documents are "ROUTE/index.html".
      auto h = page("main",
                    "const h = document.querySelector('main h1');"
                    "const p = location.pathname.replace(/\\/index\\.html$/, '/');"
                    "return (p === " +
                        json(path).dump() + " || p === " + json(path + "/").dump() +
                        ") && h ? h.textContent : '';");
      text = h.is_string() ? h.get<std::string>() : "";
      return !text.empty();
    });
    return text;
  }
  bool main_has_button(const std::string& text) {
    return eventually([&] {
      return page("main",
                  "return Array.from(document.querySelectorAll('button'))"
                  ".some(b => b.textContent.trim() === " +
                      json(text).dump() + ");") == true;
    });
  }
};

TEST_F(StartUpStoredSignIn, LinksShowTheirPagesInMainOnlyAndTheTopBarMovesWithoutAReload) {
  struct Small {
    const char* label;
    const char* path;
    const char* landmark;
  };
  const Small kSmall[] = {{"overlay", "/overlay", "[data-overlay-window]"},
                          {"notification", "/notification", "[data-notification-window]"},
                          {"ask-pellix-panel", "/ask-pellix-panel", "[data-ask-pellix-panel]"}};
  with_program([&] {
    ASSERT_FALSE(heading_at("/").empty()) << page("main", "return document.body.innerText;").dump();
    for (const auto& w : kSmall) {
      ASSERT_TRUE(eventually([&] {
        return page(w.label,
                    std::string("return !!document.querySelector('") + w.landmark + "');") == true;
      })) << w.label;
      mark_page(w.label);
    }
    mark_page("main");

    const std::string launch = std::string(PELLIX_BIN) + " '";
    ASSERT_EQ(std::system((launch + "pellix://settings' >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(heading_at("/settings"), "Settings");
    EXPECT_TRUE(eventually([&] {
      return page("main",
                  "return !!Array.from(document.querySelectorAll('[role=switch]'))"
                  ".length;") == true;
    })) << "the settings page shows its switches";

    // The browser's return link after a sign-in: no page of its own, so the home page.
    ASSERT_EQ(std::system((launch + "pellix://auth-success' >/dev/null 2>&1").c_str()), 0);
    EXPECT_FALSE(heading_at("/auth-success").empty());
    EXPECT_TRUE(main_has_button("Start taking notes"));
    EXPECT_TRUE(page_kept_mark("main")) << "main was reloaded by a link";

    for (const auto& w : kSmall) {
      EXPECT_EQ(page(w.label, "return location.pathname;").get<std::string>().rfind(w.path, 0), 0u)
          << w.label;
      EXPECT_EQ(
          page(w.label, std::string("return !!document.querySelector('") + w.landmark + "');"),
          true)
          << w.label;
      EXPECT_TRUE(page_kept_mark(w.label)) << w.label << " was reloaded";
    }

    // The top bar: a click on its links moves the page in place.
    page("main", "document.querySelector('nav a[href=\"/settings\"]').click(); return true;");
    EXPECT_EQ(heading_at("/settings"), "Settings");
    page("main", "document.querySelector('nav a[href=\"/\"]').click(); return true;");
    EXPECT_FALSE(heading_at("/").empty());
    EXPECT_TRUE(page_kept_mark("main")) << "main was reloaded by the top bar";
  });
}

}  // namespace
