// The window subsystem in the real program under Xvfb with openbox: closing "main" hides it,
// the overlay follows the focus of "main" during a recording, the tray's items act, and the
// program process ends with code 0 on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "container.h"
#include "e2e/program_fixture.h"
#include "services/app_state.h"
#include "shell/gtk.h"
#include "testing/eventually.h"
#include "windows/system_tray.h"

namespace {

using namespace std::chrono_literals;
using Lifecycle = e2e_test::ProgramFixture;

using e2e_test::eventually;

bool visible(const shell::AppHandle& app, const char* label) {
  auto w = app.window(label);
  return w && w->is_visible().value_or(false);
}

TEST_F(Lifecycle, CloseHidesMainAndTheTrayBringsItBack) {
  with_program([&] {
    const auto& app = *handle_;
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    ASSERT_TRUE(app.window("main")->close().ok());
    EXPECT_TRUE(eventually([&] { return !visible(app, "main"); }));
    EXPECT_TRUE(app.window("main").has_value());
    // "show" from the tray's menu (the headless twin stands in for the desktop's tray here).
    auto& tray = dynamic_cast<shell::plugins::HeadlessTray&>(
        *app.state<app_lib::system_tray::TrayIcon>().tray);
    ASSERT_TRUE(tray.click_menu_item("show"));
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));
  });
}

TEST_F(Lifecycle, OverlayAppearsWhenMainLosesFocusDuringARecording) {
  with_program([&] {
    const auto& app = *handle_;
    auto container = app.try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->recording_state->write()->is_recording = true;
    ASSERT_TRUE(app.window("main")->set_focus().ok());
    ASSERT_TRUE(eventually([&] { return app.window("main")->is_focused().value_or(false); }));
    EXPECT_FALSE(visible(app, "overlay"));
    // Another window takes the focus: the window manager tells "main", the overlay comes up.
    auto other = app.window("ask-pellix-panel");
    ASSERT_TRUE(other->show().ok());
    ASSERT_TRUE(other->set_focus().ok());
    EXPECT_TRUE(eventually([&] { return visible(app, "overlay"); }));
    // "main" in front again: the overlay goes.
    ASSERT_TRUE(other->hide().ok());
    ASSERT_TRUE(app.window("main")->set_focus().ok());
    EXPECT_TRUE(eventually([&] { return !visible(app, "overlay"); }));
    container->app_state->recording_state->write()->is_recording = false;
  });
}

TEST_F(Lifecycle, ProgramStartsHiddenAndEndsWithZeroOnSigterm) {
  if (!shell::gtk::display_available()) GTEST_SKIP() << "needs an X display";
  const auto out = home_ / "program.log";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(PELLIX_BIN, PELLIX_BIN, "--hidden", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto text = [&] {
    std::ifstream in(out);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_TRUE(eventually(
      [&] { return text().find("Application setup complete") != std::string::npos; }, 60s))
      << text();
  EXPECT_NE(text().find("App started with --hidden flag, hiding main window"), std::string::npos);
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ASSERT_TRUE(ended) << text();
  ASSERT_TRUE(WIFEXITED(status)) << text();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(text().find("Force terminating application immediately"), std::string::npos) << text();
}

}  // namespace
