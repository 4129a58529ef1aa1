// The GTK tray, global shortcuts and dialogs on a real X display (Xvfb with a window manager,
// from scripts/test). A tray host (trayer) is started by the tray test itself; xdotool plays the
// user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtk/gtk_tray.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/global_shortcut.h"
#include "testing/fake_portal.h"

extern char** environ;

namespace shell::plugins {
namespace {

bool gtk_ready() {
  static bool ok = std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr);
  return ok;
}

#define REQUIRE_DISPLAY() \
  if (!gtk_ready()) GTEST_SKIP() << "needs an X display (DISPLAY unset or unreachable)"

// Iterates the GTK loop until `done` or the time is up.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(5000);
  }
  return true;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Runs a tool while the GTK loop keeps going (the tool's events need the loop to be answered).
bool run_tool(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  if (pid < 0) return false;
  int status = 0;
  bool finished = pump_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
  return finished && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A 16x16 orange PNG.
std::vector<std::uint8_t> tiny_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0xff8800ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

TEST(GtkTrayTest, IconAppearsInTheTrayHostAndClicksReachTheHandlers) {
  REQUIRE_DISPLAY();
  ChildGuard trayer{spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"})};
  if (trayer.pid < 0) GTEST_SKIP() << "trayer is not installed";
  GtkTray tray("example-test");
  ASSERT_TRUE(tray.set_icon(tiny_png()));
  EXPECT_FALSE(tray.set_icon({1, 2, 3}));
  tray.set_tooltip("Example");
  std::vector<TrayClick> clicks;
  std::vector<std::string> items;
  tray.on_click([&](const TrayClick& c) { clicks.push_back(c); });
  tray.on_menu_event([&](const std::string& id) { items.push_back(id); });
  tray.set_menu({MenuItem::text("show", "Open Example"), MenuItem::separator(),
                 MenuItem::text("quit", "Quit Completely")});
  ASSERT_TRUE(pump_until([&] { return tray.is_embedded() && tray.geometry().has_value(); }))
      << "the icon did not appear in trayer";
  // trayer may still lay out its icons after the embedding (on a loaded machine the icon has been
  // seen to move under a click aimed at its first place): aim at where the icon is now, and aim
  // again if the click landed beside it.
  int x = 0, y = 0;
  for (int attempt = 0; attempt < 3 && clicks.empty(); ++attempt) {
    const auto area = tray.geometry();
    ASSERT_TRUE(area.has_value());
    x = area->x + area->width / 2;
    y = area->y + area->height / 2;
    ASSERT_TRUE(
        run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}));
    pump_until([&] { return clicks.size() >= 2; }, std::chrono::seconds(3));
  }
  ASSERT_GE(clicks.size(), 2u) << "no click reached the icon";
  EXPECT_EQ(clicks[0].button, MouseButton::left);
  EXPECT_EQ(clicks[0].state, ButtonState::down);
  EXPECT_EQ(clicks[1].state, ButtonState::up);
  EXPECT_NEAR(clicks[1].x, x, 1);
  EXPECT_NEAR(clicks[1].y, y, 1);
  EXPECT_FALSE(tray.menu_showing());  // the left button opens no menu

  ASSERT_TRUE(run_tool({"xdotool", "click", "3"}));
  ASSERT_TRUE(pump_until([&] { return tray.menu_showing(); })) << "the right button opened no menu";
  // A replaced menu is what the next activation sees.
  tray.set_menu({MenuItem::text("take_notes", "Start Note Taking"), MenuItem::separator(),
                 MenuItem::text("quit", "Quit Completely")});
  EXPECT_FALSE(tray.activate_item("show"));
  EXPECT_TRUE(tray.activate_item("take_notes"));
  EXPECT_EQ(items, std::vector<std::string>{"take_notes"});
}

TEST(KeybinderShortcutsTest, PressAndReleaseReachTheHandler) {
  REQUIRE_DISPLAY();
  auto shortcuts = make_keybinder_shortcuts();
  std::vector<std::pair<std::string, ShortcutState>> seen;
  shortcuts->set_handler(
      [&](const Shortcut& s, ShortcutState st) { seen.emplace_back(s.to_string(), st); });
  const Shortcut j = *Shortcut::parse("CmdOrCtrl+Shift+J");
  ASSERT_TRUE(shortcuts->register_shortcut(j));
  EXPECT_FALSE(shortcuts->register_shortcut(j));
  ASSERT_TRUE(run_tool({"xdotool", "key", "ctrl+shift+j"}));
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; })) << "the key press did not arrive";
  EXPECT_EQ(seen[0], std::make_pair(std::string("Ctrl+Shift+J"), ShortcutState::pressed));
  EXPECT_EQ(seen[1], std::make_pair(std::string("Ctrl+Shift+J"), ShortcutState::released));
  ASSERT_TRUE(shortcuts->unregister(j));
  seen.clear();
  ASSERT_TRUE(run_tool({"xdotool", "key", "ctrl+shift+j"}));
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(seen.empty());
}

// Another X client holding the keys makes the registration fail; other shortcuts still work.
TEST(KeybinderShortcutsTest, KeysHeldByAnotherProgramAreRefused) {
  REQUIRE_DISPLAY();
  ChildGuard other{-1};
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string probe = PELLIX_KEY_GRAB_PROBE;
    char* argv[] = {probe.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&other.pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buf[16] = {};
    ASSERT_GT(::read(fds[0], buf, sizeof buf - 1), 0);
    ::close(fds[0]);
    ASSERT_EQ(std::string(buf), "grabbed\n");
  }
  auto shortcuts = make_keybinder_shortcuts();
  shortcuts->set_handler([](const Shortcut&, ShortcutState) {});
  auto taken = shortcuts->register_shortcut(*Shortcut::parse("CmdOrCtrl+Shift+K"));
  EXPECT_FALSE(taken);
  if (!taken) {
    EXPECT_EQ(taken.error(), "Ctrl+Shift+K is held by another program");
  }
  EXPECT_FALSE(shortcuts->is_registered(*Shortcut::parse("CmdOrCtrl+Shift+K")));
  EXPECT_TRUE(shortcuts->register_shortcut(*Shortcut::parse("CmdOrCtrl+Shift+J")));
}

// The portal backend against a portal of our own on the test session bus: both shortcuts go in
// one binding with the triggers in the XDG shortcut notation, Activated and Deactivated
// are the press and the release, and a key signal for another session is not ours.
TEST(PortalShortcutsTest, BindsTheShortcutsAndDeliversActivations) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  pellix_test::FakePortal portal;
  auto shortcuts_portal = std::make_shared<pellix_test::FakeGlobalShortcuts>();
  portal.add(shortcuts_portal);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  EXPECT_TRUE(portal_shortcuts_available("com.pellix.io"));

  auto shortcuts = make_portal_shortcuts();
  std::vector<std::pair<std::string, ShortcutState>> seen;
  shortcuts->set_handler(
      [&](const Shortcut& s, ShortcutState st) { seen.emplace_back(s.to_string(), st); });
  const Shortcut j = *Shortcut::parse("CmdOrCtrl+Shift+J");
  const Shortcut k = *Shortcut::parse("CmdOrCtrl+Shift+K");
  ASSERT_TRUE(shortcuts->register_shortcut(j));
  ASSERT_TRUE(shortcuts->register_shortcut(k));
  EXPECT_FALSE(shortcuts->register_shortcut(j));
  EXPECT_TRUE(shortcuts->is_registered(k));
  ASSERT_TRUE(pump_until([&] { return shortcuts_portal->bound().size() == 2; }));
  EXPECT_EQ(shortcuts_portal->binds(), 1);
  EXPECT_EQ(shortcuts_portal->bound(),
            (std::map<std::string, std::string>{{"Ctrl+Shift+J", "CTRL+SHIFT+j"},
                                                {"Ctrl+Shift+K", "CTRL+SHIFT+k"}}));

  ASSERT_TRUE(
      pump_until([&] { return shortcuts->status()->state == ShortcutsStatus::State::bound; }));
  EXPECT_EQ(shortcuts->status()->via, "the desktop portal");
  ASSERT_TRUE(shortcuts_portal->press_for_other_session("Ctrl+Shift+J"));
  ASSERT_TRUE(shortcuts_portal->press("Ctrl+Shift+K"));
  ASSERT_TRUE(shortcuts_portal->release("Ctrl+Shift+K"));
  ASSERT_TRUE(pump_until([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, ShortcutState>>{
                      {"Ctrl+Shift+K", ShortcutState::pressed},
                      {"Ctrl+Shift+K", ShortcutState::released}}));
}

// A desktop that answers success and binds nothing (as one does for a program it knows no
// application id of) leaves the shortcuts unavailable, said as such, and not bound; the
// descriptions go to the portal in place of the key texts.
TEST(PortalShortcutsTest, ADesktopThatBindsNothingIsReportedAsSuch) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  pellix_test::FakePortal portal;
  auto shortcuts_portal = std::make_shared<pellix_test::FakeGlobalShortcuts>(true);
  portal.add(shortcuts_portal);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  auto shortcuts = make_portal_shortcuts();
  std::vector<ShortcutsStatus> reported;
  shortcuts->set_status_handler([&](const ShortcutsStatus& s) { reported.push_back(s); });
  const Shortcut j = *Shortcut::parse("CmdOrCtrl+Shift+J");
  shortcuts->set_description(j, "Show or hide the panel");
  ASSERT_TRUE(shortcuts->register_shortcut(j));
  EXPECT_EQ(shortcuts->status()->state, ShortcutsStatus::State::pending);
  ASSERT_TRUE(pump_until([&] { return !reported.empty(); }));
  EXPECT_EQ(shortcuts_portal->descriptions(),
            (std::map<std::string, std::string>{{"Ctrl+Shift+J", "Show or hide the panel"}}));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].state, ShortcutsStatus::State::unavailable);
  EXPECT_EQ(reported[0].reason, "the desktop portal bound none of the shortcuts for this program");
  EXPECT_TRUE(reported[0].bound.empty());
  EXPECT_EQ(reported[0].refused.count(j), 1u);
}

// Without a portal on the bus the choice never falls on it.
TEST(PortalShortcutsTest, NoPortalOnTheBusIsNotAvailable) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  EXPECT_FALSE(portal_shortcuts_available("com.pellix.io"));
}

TEST(GtkDialogsTest, ConfirmationAnswersThroughItsCallbackWithoutBlockingTheLoop) {
  REQUIRE_DISPLAY();
  auto dialogs = make_gtk_dialogs();
  struct Case {
    const char* key;
    bool confirmed;
  };
  for (const Case& c : {Case{"Return", true}, Case{"Escape", false}}) {
    std::optional<bool> answer;
    int ticks = 0;
    guint timer = g_timeout_add(
        10,
        [](gpointer t) -> gboolean {
          ++*static_cast<int*>(t);
          return G_SOURCE_CONTINUE;
        },
        &ticks);
    dialogs->confirm({"Quit Example?", "Notifications for upcoming meetings will stop",
                      MessageKind::info, "Quit", "Cancel"},
                     [&](bool ok) { answer = ok; });
    // confirm() returned at once, and the loop keeps running while the box is open.
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(pump_until([&] { return ticks >= 10; }));
    EXPECT_FALSE(answer.has_value());
    // Chained after a search, xdotool would send the key as a synthetic event, which GTK drops;
    // a plain "key" goes through the X test extension like a real keyboard.
    ASSERT_TRUE(run_tool(
        {"xdotool", "search", "--sync", "--name", "Quit Example\\?", "windowactivate", "--sync"}));
    ASSERT_TRUE(run_tool({"xdotool", "key", c.key}));
    ASSERT_TRUE(pump_until([&] { return answer.has_value(); })) << c.key;
    EXPECT_EQ(*answer, c.confirmed) << c.key;
    g_source_remove(timer);
  }
}

}  // namespace
}  // namespace shell::plugins
