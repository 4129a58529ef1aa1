// The real program under Xvfb: the autostart entry put back at set-up, Ctrl+Shift+J and
// Ctrl+Shift+K typed with xdotool through the desktop's key grabs, and a key held by another
// X client.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app_config.h"
#include "container.h"
#include "e2e/program_fixture.h"
#include "services/app_state.h"
#include "shell/plugins/global_shortcut.h"
#include "utils/build_tree.h"

// Each test lays down what the program should meet at start (a settings file, an environment
// variable or a competing key grab) and then calls with_program, whose checks run on a second
// thread while the program's loop holds the first. Keys go in from outside through a child
// process, so their effects arrive later and are polled for with eventually. Results are read from
// window visibility, the emitted event, page calls and the files under home_, which last until
// TearDown.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using e2e_test::eventually;

class ProgramPresence : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-presence"; }

  // Valid only after SetUp has set home_.
  fs::path data_dir() const {
    return home_ / "data" / std::string(app_lib::config::kBundleIdentifier);
  }

  // Sets the two flags in the running program's shared state directly, with no sign-in flow, so it
  // works only inside with_program. A failed ASSERT here returns from this helper, not from the
  // calling test.
  void sign_in_with_panel_allowed() {
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->authenticated->store(true);
    container->app_state->ask_pellix_panel_restricted->store(false);
  }

  // A missing window or a failed query counts as hidden.
  bool main_visible() {
    auto main = handle_->window("main");
    return main && main->is_visible().value_or(false);
  }
};

// Returns the raw status of std::system. Zero means xdotool ran and exited cleanly, not that the
// program has handled the key yet.
int xdotool_key(const char* keys) {
  return std::system((std::string("xdotool key ") + keys + " >/dev/null 2>&1").c_str());
}

TEST_F(ProgramPresence, AutostartEntryIsPutBackAtSetUpWhenWanted) {
  // As an installed program does; this test runs from the build tree.
  app_lib::utils::set_development_build_for_testing(false);
  // The override is process-wide, so a destructor clears it even when an ASSERT leaves the test
  // early.
  struct Reset {
    ~Reset() { app_lib::utils::set_development_build_for_testing(std::nullopt); }
  } reset;
  fs::create_directories(data_dir());
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // the program starts.
  std::ofstream(data_dir() / "settings.json") << R"({"autostart_enabled": true})";
  const fs::path entry = home_ / "config" / "autostart" / "Pellix.desktop";
  // Without this check, an entry left from earlier would pass for one written at set-up.
  ASSERT_FALSE(fs::exists(entry));
  with_program([&] {
    EXPECT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("--hidden"), std::string::npos) << text;
  });
}

TEST_F(ProgramPresence, ShortcutJTogglesAndShortcutKHandsThePictureToThePanel) {
  const fs::path tool = home_ / "capture-tool.sh";
  {
    std::ofstream out(tool);
    // The doubled backslashes leave the octal escapes to the shell's printf, which writes the
    // eight-byte PNG signature and then "picture" to the path given as first argument.
    out << "#!/bin/sh\nprintf '\\211PNG\\r\\n\\032\\npicture' > \"$1\"\n";
  }
  fs::permissions(tool, fs::perms::owner_all);
  ::setenv("PELLIX_SCREENSHOT_TOOL", tool.c_str(), 1);
  with_program([&] {
    ASSERT_TRUE(eventually([&] { return main_visible(); }));
    auto shortcuts = handle_->try_state<shell::plugins::GlobalShortcuts>();
    ASSERT_TRUE(shortcuts);
    // A key typed before the grab exists would be lost, so registration is awaited first.
    ASSERT_TRUE(eventually([&] {
      return shortcuts->is_registered(*shell::plugins::Shortcut::parse("CmdOrCtrl+Shift+J"));
    }));
    // Signed out: the panel is blocked and J changes nothing.
    ASSERT_EQ(xdotool_key("ctrl+shift+j"), 0);
    // The log line proves the key arrived; only then does main still being visible show that J was
    // ignored.
    ASSERT_TRUE(eventually([&] {
      return logged(
          "[SHORTCUTS] Ask panel is blocked (signed out or restricted) - ignoring toggle");
    }));
    EXPECT_TRUE(main_visible());

    sign_in_with_panel_allowed();
    ASSERT_EQ(xdotool_key("ctrl+shift+j"), 0);
    EXPECT_TRUE(eventually([&] { return !main_visible(); }))
        << "J hides main as it opens the panel";

    // The listener may run on another thread than these checks, so m guards each access to ready.
    std::mutex m;
    std::optional<json> ready;
    auto id = handle_->listen("screenshot-ready", [&](const json& payload) {
      std::lock_guard lock(m);
      ready = payload;
    });
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(xdotool_key("ctrl+shift+k"), 0);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return ready.has_value();
    }));
    json path;
    {
      std::lock_guard lock(m);
      path = *ready;
    }
    ASSERT_TRUE(path.is_string()) << path.dump();
    EXPECT_EQ(fs::path(path.get<std::string>()).parent_path(), data_dir() / "screenshots");
    EXPECT_TRUE(fs::exists(path.get<std::string>()));
    // The panel's page reads the same path from the pending slot, once.
    EXPECT_EQ(
        page("ask-pellix-panel",
             "return await window.__PELLIX_INTERNALS__.invoke('get_pending_screenshot', {});"),
        path);
    // The first read emptied the slot. page also returns null when it times out, but it then
    // records a failure of its own.
    EXPECT_EQ(
        page("ask-pellix-panel",
             "return await window.__PELLIX_INTERNALS__.invoke('get_pending_screenshot', {});"),
        json(nullptr));
    // The listener holds references to m and ready, so it is removed before they go out of scope.
    handle_->unlisten(*id);
  });
  ::unsetenv("PELLIX_SCREENSHOT_TOOL");
}

// Another X client holds Ctrl+Shift+K: set-up goes on and J still works.
TEST_F(ProgramPresence, AKeyHeldByAnotherClientLeavesTheOtherWorking) {
  pid_t other = -1;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The probe's standard output becomes the pipe's write end, which is how it reports its grab.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::string probe = PELLIX_KEY_GRAB_PROBE;
  char* argv[] = {probe.data(), nullptr};
  ASSERT_EQ(::posix_spawn(&other, argv[0], &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  char buf[16] = {};
  // Blocks until the probe reports, so its grab is in place before the program starts. With the
  // parent's write end closed, a probe that dies silently gives 0 here instead of a hang. Reading
  // at most 15 of the 16 zeroed bytes keeps buf terminated.
  ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
  ::close(fds[0]);
  ASSERT_EQ(std::string(buf), "grabbed\n");
  with_program([&] {
    auto shortcuts = handle_->try_state<shell::plugins::GlobalShortcuts>();
    ASSERT_TRUE(shortcuts);
    EXPECT_TRUE(shortcuts->is_registered(*shell::plugins::Shortcut::parse("CmdOrCtrl+Shift+J")));
    EXPECT_FALSE(shortcuts->is_registered(*shell::plugins::Shortcut::parse("CmdOrCtrl+Shift+K")));
    sign_in_with_panel_allowed();
    // Main must be seen visible first, or its being hidden below would prove nothing about J.
    ASSERT_TRUE(eventually([&] { return main_visible(); }));
    ASSERT_EQ(xdotool_key("ctrl+shift+j"), 0);
    EXPECT_TRUE(eventually([&] { return !main_visible(); }));
  });
  ::kill(other, SIGTERM);
  ::waitpid(other, nullptr, 0);
  std::string log;
  for (const auto& e : fs::recursive_directory_iterator(home_)) {
    if (e.path().filename() == "pellix.log") {
      std::ifstream in(e.path());
      log.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  // The match stops at the colon, so the error text after it may vary.
  EXPECT_NE(
      log.find(
          "[WARN] [SHORTCUTS] Could not register Ctrl/Cmd+Shift+K (screenshot capture) - likely "
          "already bound by another application: "),
      std::string::npos)
      << log;
  // Shows that registration ran to its end despite the refused key.
  EXPECT_NE(log.find("[SHORTCUTS] Global shortcut registration complete"), std::string::npos);
}

}  // namespace
