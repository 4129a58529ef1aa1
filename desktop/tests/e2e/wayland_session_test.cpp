// The real program in a Wayland session (scripts/test runs these under headless GNOME and KDE
// Plasma compositors): with both WAYLAND_DISPLAY and DISPLAY (Xwayland) it takes X11, keeps the
// overlay off the keyboard focus, and takes its global shortcuts from the desktop portal (a portal
// of our own on the session bus), or where the portal binds nothing from KDE's kglobalaccel (the
// one KWin serves) or X11 key grabs, and otherwise says on the settings page that they do not
// work; with WAYLAND_DISPLAY only it runs on Wayland. Each test skips outside the session it is
// about.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "container.h"
#include "e2e/program_fixture.h"
#ifdef PELLIX_HAVE_KWIN_FAKE_INPUT
#include "e2e/kwin_fake_input.h"
#endif
#include "services/app_state.h"
#include "shell/gtk.h"
#include "shell/plugins/global_shortcut.h"
#include "testing/fake_portal.h"
#include "testing/fake_screenshot_portal.h"
#include "testing/temp_dir.h"

namespace {

using e2e_test::eventually;
using nlohmann::json;
namespace fs = std::filesystem;

// A 2 x 2 picture with opaque pixels.
const std::string kOpaquePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02"
    "\x00\x00\x00\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41"
    "\x54\x78\xda\x63\x10\xd1\xb0\xf9\x0f\xc2\x0c\x30\x06\x00\x2f\x24\x05\xdd\x58\x4f"
    "\x30\xa1\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    74);

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// KDE's kglobalaccel on the session bus, as a user's tools reach it.
namespace kglobalaccel {

GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, "org.kde.kglobalaccel", path, interface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  g_object_unref(bus);
  return answer;
}

// The actions of `component`: [component, action, component's name, action's name] each.
std::vector<std::vector<std::string>> actions(const std::string& component) {
  const char* id[] = {component.c_str()};
  GVariant* answer = call("/kglobalaccel", "org.kde.KGlobalAccel", "allActionsForComponent",
                          g_variant_new("(@as)", g_variant_new_strv(id, 1)));
  std::vector<std::vector<std::string>> out;
  if (answer == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(answer, "(aas)", &iter);
  GVariant* action = nullptr;
  while ((action = g_variant_iter_next_value(iter)) != nullptr) {
    gsize n = 0;
    const char** parts = g_variant_get_strv(action, &n);
    out.emplace_back(parts, parts + n);
    g_free(parts);
    g_variant_unref(action);
  }
  g_variant_iter_free(iter);
  g_variant_unref(answer);
  return out;
}

// What the desktop does when the user presses the action's keys.
bool press(const std::string& component, const std::string& action) {
  GVariant* path = call("/kglobalaccel", "org.kde.KGlobalAccel", "getComponent",
                        g_variant_new("(s)", component.c_str()));
  if (path == nullptr) return false;
  const char* at = nullptr;
  g_variant_get(path, "(&o)", &at);
  GVariant* done = call(at, "org.kde.kglobalaccel.Component", "invokeShortcut",
                        g_variant_new("(s)", action.c_str()));
  g_variant_unref(path);
  if (done == nullptr) return false;
  g_variant_unref(done);
  return true;
}

}  // namespace kglobalaccel

// KWin's own view of its windows, through its scripting interface on the session bus; a
// script's print() reaches KWin's output (PELLIX_KWIN_LOG, set by scripts/lib/services.sh).
namespace kwin {

struct Frame {
  int x, y, width, height;
};

// The frame of the window titled `caption` as KWin has it; nothing when KWin shows none.
std::optional<Frame> frame(const fs::path& dir, const std::string& caption) {
  static int runs = 0;
  const std::string tag =
      "pellix-frame-" + std::to_string(::getpid()) + "-" + std::to_string(++runs);
  const fs::path script = dir / (tag + ".js");
  std::ofstream(script) << "const all = workspace.clientList();\n"
                        << "for (let i = 0; i < all.length; i++) {\n"
                        << "  const c = all[i];\n"
                        << "  if (c.caption !== " << json(caption).dump() << ") continue;\n"
                        << "  const g = c.frameGeometry;\n"
                        << "  print('" << tag << "', g.x, g.y, g.width, g.height);\n"
                        << "}\n"
                        << "print('" << tag << " end');\n";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant* loaded = g_dbus_connection_call_sync(
      bus, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting", "loadScript",
      g_variant_new("(ss)", script.c_str(), tag.c_str()), G_VARIANT_TYPE("(i)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
  if (loaded != nullptr) {
    gint32 id = -1;
    g_variant_get(loaded, "(i)", &id);
    g_variant_unref(loaded);
    const std::string path = "/" + std::to_string(id);
    GVariant* ran = g_dbus_connection_call_sync(
        bus, "org.kde.KWin", path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (ran != nullptr) g_variant_unref(ran);
  }
  g_object_unref(bus);
  // The script's lines, once its last one is there.
  std::optional<Frame> found;
  const bool ended = e2e_test::eventually([&] {
    std::ifstream in(std::getenv("PELLIX_KWIN_LOG"));
    bool end = false;
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(tag + " ");
      if (at == std::string::npos) continue;
      std::istringstream words(line.substr(at + tag.size() + 1));
      std::string first;
      words >> first;
      if (first == "end") {
        end = true;
        continue;
      }
      double x = std::stod(first), y = 0, w = 0, h = 0;
      if (words >> y >> w >> h) {
        found = Frame{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                      static_cast<int>(h)};
      }
    }
    return end;
  });
  if (!ended) return std::nullopt;
  return found;
}

}  // namespace kwin

class WaylandSession : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-wayland"; }

  bool visible(const char* label) {
    auto w = handle_->window(label);
    return w && w->is_visible().value_or(false);
  }
  bool focused(const char* label) {
    auto w = handle_->window(label);
    return w && w->is_focused().value_or(false);
  }
  // Once main shows and the portal has bound both shortcuts: signed in, the panel allowed.
  void ready_for_shortcuts(const pellix_test::FakeGlobalShortcuts& shortcuts) {
    ASSERT_TRUE(eventually([&] { return visible("main"); }));
    ASSERT_TRUE(eventually([&] { return shortcuts.bound().size() == 2; }));
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->authenticated->store(true);
    container->app_state->ask_pellix_panel_restricted->store(false);
  }
  static void tap(pellix_test::FakeGlobalShortcuts& shortcuts, const char* id) {
    ASSERT_TRUE(shortcuts.press(id));
    ASSERT_TRUE(shortcuts.release(id));
  }
};

#define REQUIRE_BOTH_DISPLAYS()                   \
  if (!set("WAYLAND_DISPLAY") || !set("DISPLAY")) \
  GTEST_SKIP() << "needs a Wayland session with Xwayland (scripts/test starts one)"

#define REQUIRE_WAYLAND_ONLY()                   \
  if (!set("WAYLAND_DISPLAY") || set("DISPLAY")) \
  GTEST_SKIP() << "needs a Wayland session without X11 (scripts/test starts one)"

// X11 through Xwayland: main comes up focused; when another window takes the focus during a
// recording, the overlay shows and the focus stays where the user put it; so does it when the
// notification comes up.
TEST_F(WaylandSession, OnXwaylandTheOverlayShowsWithoutTakingTheFocus) {
  REQUIRE_BOTH_DISPLAYS();
  with_program([&] {
    EXPECT_FALSE(shell::gtk::wayland_display()) << "X11 is preferred where the session has it";
    ASSERT_TRUE(eventually([&] { return visible("main"); }));
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->recording_state->write()->is_recording = true;
    ASSERT_TRUE(handle_->window("main")->set_focus().ok());
    ASSERT_TRUE(eventually([&] { return focused("main"); }));
    auto other = handle_->window("ask-pellix-panel");
    ASSERT_TRUE(other->show().ok());
    ASSERT_TRUE(other->set_focus().ok());
    ASSERT_TRUE(eventually([&] { return visible("overlay"); }));
    ASSERT_TRUE(eventually([&] { return focused("ask-pellix-panel"); }));
    // Its page has loaded and run: had it taken the focus, the window would know by now.
    page("overlay", "return true;");
    EXPECT_FALSE(focused("overlay"));
    EXPECT_TRUE(focused("ask-pellix-panel"));
    container->app_state->recording_state->write()->is_recording = false;
    // The notification comes up over the same window and leaves the focus there too.
    page("main",
         "return await window.__PELLIX_INTERNALS__.invoke('show_notification_native', "
         "{title: 'Meeting', appName: 'Meet'});");
    ASSERT_TRUE(eventually([&] { return visible("notification"); }));
    page("notification", "return true;");
    EXPECT_FALSE(focused("notification"));
    EXPECT_TRUE(focused("ask-pellix-panel"));
  });
  // No portal on the bus here: Plasma's kglobalaccel, or X11 grabs on GNOME's Xwayland.
  EXPECT_TRUE(logged(shell::plugins::kglobalaccel_available()
                         ? "global shortcuts through KDE's global shortcuts (kglobalaccel)"
                         : "global shortcuts through X11 key grabs"));
}

// In a Wayland session the shortcuts come from the desktop portal, also on Xwayland: the
// program tells a portal with the host registry its application id first, each shortcut is
// described by what it does, and an activation of J there toggles the Ask panel.
TEST_F(WaylandSession, APortalActivationTogglesTheAskPanel) {
  if (!set("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
  pellix_test::FakePortal portal;
  auto shortcuts = std::make_shared<pellix_test::FakeGlobalShortcuts>();
  auto registry = std::make_shared<pellix_test::FakeRegistry>();
  portal.add(shortcuts);
  portal.add(registry);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  with_program([&] {
    ASSERT_NO_FATAL_FAILURE(ready_for_shortcuts(*shortcuts));
    EXPECT_EQ(registry->app_ids(), std::vector<std::string>{"com.pellix.io"});
    EXPECT_EQ(
        shortcuts->descriptions(),
        (std::map<std::string, std::string>{{"Ctrl+Shift+J", "Show or hide the Ask Pellix panel"},
                                            {"Ctrl+Shift+K", "Take a screenshot for Ask Pellix"}}));
    ASSERT_TRUE(
        eventually([&] { return logged("[SHORTCUTS] Global shortcut registration complete"); }));
    const json status =
        page("main",
             "return await window.__PELLIX_INTERNALS__.invoke('get_global_shortcuts_status', {});");
    EXPECT_EQ(status["state"], "bound") << status.dump();
    EXPECT_EQ(status["via"], "the desktop portal") << status.dump();
    ASSERT_NO_FATAL_FAILURE(tap(*shortcuts, "Ctrl+Shift+J"));
    EXPECT_TRUE(eventually([&] { return visible("ask-pellix-panel"); }));
    ASSERT_NO_FATAL_FAILURE(tap(*shortcuts, "Ctrl+Shift+J"));
    EXPECT_TRUE(eventually([&] { return !visible("ask-pellix-panel"); }));
  });
  EXPECT_TRUE(logged("global shortcuts through the desktop portal"));
  EXPECT_TRUE(logged("[SHORTCUTS] Asked the desktop to bind Ctrl/Cmd+Shift+J (toggle panel)"));
  EXPECT_TRUE(
      logged("[SHORTCUTS] Registered Ctrl/Cmd+Shift+J (toggle panel) through the desktop portal"));
}

// Plasma's portal answers a program it knows no application id of with success and no shortcut
// bound: the program then binds them with KDE's kglobalaccel, as a component of its own whose
// actions say what they do, and a press there toggles the Ask panel.
TEST_F(WaylandSession, WhereThePortalBindsNothingKGlobalAccelBindsThem) {
  if (!set("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
  if (!shell::plugins::kglobalaccel_available())
    GTEST_SKIP() << "needs KDE's kglobalaccel on the bus (KWin serves it)";
  pellix_test::FakePortal portal;
  auto shortcuts = std::make_shared<pellix_test::FakeGlobalShortcuts>(/*binds_nothing=*/true);
  portal.add(shortcuts);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  const std::string j_bound =
      "[SHORTCUTS] Registered Ctrl/Cmd+Shift+J (toggle panel) through KDE's global shortcuts "
      "(kglobalaccel)";
  with_program([&] {
    ASSERT_TRUE(eventually([&] { return visible("main"); }));
    ASSERT_TRUE(eventually([&] { return logged(j_bound); }));
    EXPECT_EQ(shortcuts->binds(), 1);
    auto actions = kglobalaccel::actions("com.pellix.io");
    std::sort(actions.begin(), actions.end());
    EXPECT_EQ(
        actions,
        (std::vector<std::vector<std::string>>{
            {"com.pellix.io", "Ctrl+Shift+J", "Pellix", "Show or hide the Ask Pellix panel"},
            {"com.pellix.io", "Ctrl+Shift+K", "Pellix", "Take a screenshot for Ask Pellix"}}));
    const json status =
        page("main",
             "return await window.__PELLIX_INTERNALS__.invoke('get_global_shortcuts_status', {});");
    EXPECT_EQ(status["state"], "bound") << status.dump();
    EXPECT_EQ(status["via"], "KDE's global shortcuts (kglobalaccel)") << status.dump();
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->authenticated->store(true);
    container->app_state->ask_pellix_panel_restricted->store(false);
    ASSERT_TRUE(kglobalaccel::press("com.pellix.io", "Ctrl+Shift+J"));
    EXPECT_TRUE(eventually([&] { return visible("ask-pellix-panel"); }));
    ASSERT_TRUE(kglobalaccel::press("com.pellix.io", "Ctrl+Shift+J"));
    EXPECT_TRUE(eventually([&] { return !visible("ask-pellix-panel"); }));
  });
  EXPECT_TRUE(logged("the desktop portal bound none of the shortcuts for this program"));
  EXPECT_TRUE(logged("[SHORTCUTS] Global shortcut registration complete"));
  EXPECT_FALSE(logged("Registered Ctrl/Cmd+Shift+J (toggle panel) through the desktop portal"));
  EXPECT_FALSE(logged("another application"));
}

// Where neither the portal nor kglobalaccel binds them (GNOME): X11 grabs where Xwayland gives
// an X display, said as such; without one, nothing works and what the settings page shows says
// so and why, and no log line claims a registration or blames another application.
TEST_F(WaylandSession, WithNothingToBindThemTheStatusSaysWhy) {
  if (!set("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
  if (shell::plugins::kglobalaccel_available()) GTEST_SKIP() << "kglobalaccel binds them here";
  pellix_test::FakePortal portal;
  portal.add(std::make_shared<pellix_test::FakeGlobalShortcuts>(/*binds_nothing=*/true));
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  const bool x11 = set("DISPLAY");
  // Signed in, so that main shows the settings page.
  if (!x11) {
    if (!start_back_end()) GTEST_SKIP() << "port 8000 is taken on this machine";
    write_signed_in_record();
  }
  with_program([&] {
    ASSERT_TRUE(eventually([&] {
      return logged(
          x11 ? "[SHORTCUTS] Registered Ctrl/Cmd+Shift+K (screenshot capture) through X11 key grabs"
              : "[SHORTCUTS] No global shortcut works on this desktop");
    }));
    const json status =
        page("main",
             "return await window.__PELLIX_INTERNALS__.invoke('get_global_shortcuts_status', {});");
    if (x11) {
      EXPECT_EQ(status["state"], "bound") << status.dump();
      EXPECT_EQ(status["via"], "X11 key grabs") << status.dump();
    } else {
      EXPECT_EQ(status["state"], "unavailable") << status.dump();
      EXPECT_NE(status["reason"].get<std::string>().find(
                    "the desktop portal bound none of the shortcuts for this program"),
                std::string::npos)
          << status.dump();
      // What the user reads on the settings page, reached through the top bar.
      json notice;
      const bool shown = eventually(
          [&] {
            notice = page("main",
                          "const link = document.querySelector('nav a[href=\"/settings\"]');"
                          "if (location.pathname !== '/settings' && link) link.click();"
                          "const n = document.querySelector('[data-testid=shortcuts-unavailable]');"
                          "return n ? n.innerText : null;");
            return notice.is_string();
          },
          std::chrono::seconds(30));
      ASSERT_TRUE(shown) << page("main",
                                 "return location.pathname + ': ' + "
                                 "document.body.innerText.slice(0, 300);");
      const std::string text = notice.get<std::string>();
      EXPECT_NE(text.find("Keyboard shortcuts are not available on this desktop"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("the desktop portal bound none of the shortcuts for this program"),
                std::string::npos)
          << text;
    }
  });
  EXPECT_FALSE(logged("another application"));
  if (!x11) {
    EXPECT_FALSE(logged("[SHORTCUTS] Registered"));
    EXPECT_FALSE(logged("[SHORTCUTS] Global shortcut registration complete"));
  }
}

// In a Wayland session K takes the area screenshot through the desktop portal (interactive),
// and the picture it gives reaches the Ask panel as the pending screenshot.
TEST_F(WaylandSession, APortalScreenshotReachesTheAskPanel) {
  if (!set("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
  pellix_test::TempDir pictures;
  const fs::path picture = pictures.path() / "portal-shot.png";
  std::ofstream(picture, std::ios::binary) << kOpaquePng;
  pellix_test::FakePortal portal;
  auto shortcuts = std::make_shared<pellix_test::FakeGlobalShortcuts>();
  auto screenshot = std::make_shared<pellix_test::FakeScreenshot>(
      pellix_test::FakeScreenshot::Answer{0, "file://" + picture.string()});
  portal.add(shortcuts);
  portal.add(screenshot);
  ASSERT_TRUE(portal.start()) << "another portal owns the name";
  with_program([&] {
    ASSERT_NO_FATAL_FAILURE(ready_for_shortcuts(*shortcuts));
    std::mutex m;
    std::optional<json> ready;
    auto id = handle_->listen("screenshot-ready", [&](const json& payload) {
      std::lock_guard lock(m);
      ready = payload;
    });
    ASSERT_TRUE(id.ok());
    ASSERT_NO_FATAL_FAILURE(tap(*shortcuts, "Ctrl+Shift+K"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(m);
      return ready.has_value();
    }));
    json path;
    {
      std::lock_guard lock(m);
      path = *ready;
    }
    handle_->unlisten(*id);
    ASSERT_TRUE(path.is_string()) << path.dump();
    ASSERT_EQ(screenshot->calls().size(), 1u);
    EXPECT_TRUE(screenshot->calls()[0].interactive);
    std::ifstream in(path.get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kOpaquePng);
    EXPECT_TRUE(eventually([&] { return visible("ask-pellix-panel"); }));
    EXPECT_EQ(
        page("ask-pellix-panel",
             "return await window.__PELLIX_INTERNALS__.invoke('get_pending_screenshot', {});"),
        path);
  });
}

// What the user types reaches the Ask panel under KWin: a click on its launcher opens it on its
// message input, and the keys pressed next land there. On Plasma's layer shell (version 3, no
// keyboard on demand) the panel is a normal window; with Xwayland it is an X11 window. Either
// way KWin activates it on the click.
TEST_F(WaylandSession, UnderKWinWhatTheUserTypesReachesTheOpenAskPanel) {
  if (!set("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs a Wayland session (scripts/test starts one)";
#ifndef PELLIX_HAVE_KWIN_FAKE_INPUT
  GTEST_SKIP() << "built without KWin's fake-input protocol (plasma-wayland-protocols)";
#else
  if (!set("PELLIX_KWIN_LOG")) GTEST_SKIP() << "needs KWin (scripts/test starts one)";
  auto input = e2e_test::KWinFakeInput::connect();
  if (!input) GTEST_SKIP() << "needs KWin with fake input for this program (scripts/test's KWin)";
  with_program([&] {
    ASSERT_TRUE(eventually([&] { return visible("main"); }));
    auto container = handle_->try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    container->app_state->authenticated->store(true);
    container->app_state->ask_pellix_panel_restricted->store(false);
    page("main",
         "await window.__PELLIX_INTERNALS__.invoke('show_ask_pellix_panel', {}); return true;");
    ASSERT_TRUE(eventually([&] { return visible("ask-pellix-panel"); }));
    page("ask-pellix-panel",
         "if (!document.querySelector('[role=button][data-ask-pellix-panel]')) "
         "throw new Error('no launcher yet'); return true;");
    // Where KWin shows the launcher (a Wayland client does not know its place on the screen).
    const auto at = kwin::frame(home_, "Ask Pellix");
    ASSERT_TRUE(at) << "KWin does not show the panel";
    ASSERT_EQ(at->width, 56);
    ASSERT_TRUE(input->click(at->x + at->width / 2.0, at->y + at->height / 2.0));
    ASSERT_TRUE(eventually(
        [&] {
          return page("ask-pellix-panel",
                      "return document.activeElement?.tagName === 'TEXTAREA';") == true;
        },
        std::chrono::seconds(20)))
        << page("ask-pellix-panel",
                "return document.activeElement?.outerHTML.slice(0, 80) ?? null;");
    ASSERT_TRUE(eventually([&] { return focused("ask-pellix-panel"); }))
        << "the open panel has not got the keyboard";
    ASSERT_TRUE(input->type("hello pellix"));
    json typed;
    EXPECT_TRUE(eventually(
        [&] {
          typed = page("ask-pellix-panel", "return document.activeElement?.value ?? null;");
          return typed == "hello pellix";
        },
        std::chrono::seconds(20)))
        << typed.dump();
  });
#endif
}

// Wayland alone: the program runs on the Wayland display, shows main and stays up; shortcuts
// that nothing binds fail through the warning, not the start.
TEST_F(WaylandSession, WaylandOnlyStartsAndShowsMain) {
  REQUIRE_WAYLAND_ONLY();
  with_program([&] {
    EXPECT_TRUE(shell::gtk::wayland_display());
    ASSERT_TRUE(eventually([&] { return visible("main"); }));
    EXPECT_EQ(page("main", "return location.protocol;"), "pellix-app:");
    EXPECT_TRUE(visible("main"));
  });
  if (!shell::plugins::kglobalaccel_available()) {
    EXPECT_TRUE(logged("[SHORTCUTS] Could not register Ctrl/Cmd+Shift+J (toggle panel): "));
    EXPECT_TRUE(
        logged("[SHORTCUTS] No global shortcut works on this desktop: this Wayland "
               "desktop offers programs no global shortcuts"));
  }
  EXPECT_TRUE(logged("Application setup complete"));
}

// The program with no display it can open ends at once with code 1, naming what is missing;
// --version still answers.
TEST(NoDisplay, TheStartFailsNamingWhatIsMissing) {
  pellix_test::TempDir home;
  struct Case {
    const char* env;
    const char* args;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"-u DISPLAY -u WAYLAND_DISPLAY", "", 1,
       "no X11 or Wayland display (DISPLAY and WAYLAND_DISPLAY are unset)"},
      {"-u DISPLAY WAYLAND_DISPLAY=/nonexistent/wayland-9", "", 1,
       "no X11 or Wayland display: could not open WAYLAND_DISPLAY \"/nonexistent/wayland-9\""},
      {"-u DISPLAY -u WAYLAND_DISPLAY", "--version", 0, "1.1.0"},
  };
  for (const Case& c : cases) {
    const std::string command =
        "env -u GDK_BACKEND " + std::string(c.env) + " HOME=" + home.path().string() +
        " XDG_DATA_HOME=" + home.path().string() + " XDG_CONFIG_HOME=" + home.path().string() +
        " timeout 60 " + PELLIX_BIN + " " + c.args + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    const int status = ::pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << command << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << command << "\n" << text;
    EXPECT_NE(text.find(c.says), std::string::npos) << command << "\n" << text;
  }
}

}  // namespace
