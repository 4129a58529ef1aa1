// The desktop's answers about applications: the window manager's active window and its
// process under the test display (Xvfb with a window manager), and the real /proc.
#include "platform/desktop_context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/eventually.h"

namespace {

// Asks the server to create the atom if the name is new (the 0 argument), and waits for the
// answer. A missing reply becomes XCB_ATOM_NONE, so callers never dereference null.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(reply);
  return a;
}

// An absent property still yields a reply, with a value of length 0, so a reply alone proves
// nothing. One 32-bit window id is 4 bytes, hence the length test.
bool window_manager_running(xcb_connection_t* c, xcb_window_t root) {
  auto cookie =
      xcb_get_property(c, 0, root, intern(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1);
  auto reply = xcb_get_property_reply(c, cookie, nullptr);
  bool ok = reply && xcb_get_property_value_length(reply) == 4;
  std::free(reply);
  return ok;
}

int run(const std::string& command) { return std::system(command.c_str()); }

TEST(X11ActiveWindowTest, TheActiveWindowsProcessAndNoneForAWindowWithoutOne) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X display (scripts/test starts Xvfb)";
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!window_manager_running(c, screen->root)) {
    // GTEST_SKIP returns from the test, so the connection has to be closed first.
    xcb_disconnect(c);
    GTEST_SKIP() << "needs a window manager (scripts/test starts openbox)";
  }
  auto make_window = [&](bool with_pid) {
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 100, 80, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    if (with_pid) {
      uint32_t pid = static_cast<uint32_t>(::getpid());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL,
                          32, 1, &pid);
    }
    xcb_map_window(c, w);
    // xcb only queues requests. Without the flush, xdotool, a separate process, could be given the
    // id of a window the server has not created yet.
    xcb_flush(c);
    return w;
  };
  platform::X11ActiveWindow active;
  // Activation passes through the window manager, so the answer is polled until it matches. The
  // poll's own result is dropped and the pid read afresh, so that a mismatch fails in the caller's
  // EXPECT_EQ with the actual value.
  auto activate_and_wait = [&](xcb_window_t w, std::optional<std::uint32_t> want) {
    EXPECT_EQ(run("xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1"), 0);
    (void)pellix_test::eventually([&] { return active.active_window_pid() == want; });
    return active.active_window_pid();
  };
  xcb_window_t with_pid = make_window(true);
  xcb_window_t without = make_window(false);
  EXPECT_EQ(activate_and_wait(with_pid, static_cast<std::uint32_t>(::getpid())),
            static_cast<std::uint32_t>(::getpid()));
  // Runs after the window with a pid was active, so this also shows that the earlier pid is not
  // kept.
  EXPECT_EQ(activate_and_wait(without, std::nullopt), std::nullopt);
  xcb_destroy_window(c, with_pid);
  xcb_destroy_window(c, without);
  xcb_disconnect(c);
}

TEST(X11ActiveWindowTest, NoDisplayGivesNone) {
  // The display is named explicitly, so this case needs neither DISPLAY nor a window manager.
  EXPECT_EQ(platform::X11ActiveWindow(":97531").active_window_pid(), std::nullopt);
}

}  // namespace
