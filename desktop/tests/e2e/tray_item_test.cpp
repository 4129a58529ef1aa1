// The real program's tray as a StatusNotifierItem, driven the way a panel drives it: a small
// watcher on the session bus takes the item's registration, and a reader activates the item
// and clicks the items of its exported menu. The recording side is a scripted stand-in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "container.h"
#include "e2e/program_fixture.h"
#include "gtk/gtk_tray.h"
#include "gtk/sni_tray.h"
#include "i18n/i18n.h"
#include "services/app_state.h"
#include "shell/gtk.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/store.h"
#include "testing/eventually.h"
#include "testing/sni_host.h"
#include "windows/system_tray.h"
#include "windows/window_services.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pellix_test::SniMenuItem;
using pellix_test::SniReader;
using pellix_test::SniWatcher;

using e2e_test::eventually;

bool visible(const shell::AppHandle& app, const char* label) {
  auto w = app.window(label);
  return w && w->is_visible().value_or(false);
}

std::vector<std::string> labels(const std::vector<SniMenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.type == "separator" ? "---" : item.label);
  return out;
}

class TrayItem : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-e2e-tray"; }
  app_lib::system_tray::TrayBackend tray_backend() const override {
    return {[] { return shell::plugins::make_gtk_tray(app_lib::system_tray::kTrayId); }};
  }
  void TearDown() override {
    app_lib::system_tray::set_process_exit_for_testing([](int code) { std::_Exit(code); });
    e2e_test::ProgramFixture::TearDown();
  }
};

TEST_F(TrayItem, ActivateAndTheExportedMenuAct) {
  if (!shell::gtk::display_available() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs an X display and a session bus";
  }
  // The watcher is served by the program's loop, which runs on this thread.
  SniWatcher watcher;
  if (!watcher.ok()) GTEST_SKIP() << "another StatusNotifierWatcher owns the name on this bus";
  auto exits = std::make_shared<std::atomic<int>>(-1);
  app_lib::system_tray::set_process_exit_for_testing([exits](int code) { *exits = code; });

  with_program([&] {
    const auto& app = *handle_;
    SniReader reader(SniReader::Mode::blocking);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(eventually([&] { return !watcher.registered().empty(); }))
        << "the program's tray did not register with the watcher";
    const std::string item = watcher.registered().front();
    auto t = [](const char* key) { return app_lib::i18n::translate(key); };
    const std::string open = t("system_tray.open_pellix"), quit = t("system_tray.quit_completely");
    const std::string take = t("system_tray.start_note_taking");
    const std::string finalize = t("system_tray.finalize_meeting");

    // Signed out: the short menu; Activate (a left click in the panel) brings "main" back,
    // the Ask panel being blocked without a sign-in.
    EXPECT_EQ(labels(reader.menu(item)), (std::vector<std::string>{open, "---", quit}));
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    ASSERT_TRUE(app.window("main")->close().ok());
    ASSERT_TRUE(eventually([&] { return !visible(app, "main"); }));
    ASSERT_TRUE(reader.activate(item, 100, 5));
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));

    // "Open Pellix" from the menu does the same.
    ASSERT_TRUE(app.window("main")->hide().ok());
    ASSERT_TRUE(eventually([&] { return !visible(app, "main"); }));
    ASSERT_TRUE(reader.click(item, reader.menu(item), open));
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));

    // Signed in: start note taking, then finalize the meeting, through the menu.
    auto container = app.try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    auto state = container->app_state->recording_state;
    std::atomic<int> starts{0}, stops{0};
    app_lib::RecordingControls controls;
    controls.start_recording = [&]() -> base::Status<app_lib::AppError> {
      ++starts;
      state->write()->is_recording = true;
      return base::ok();
    };
    controls.after_recording_started = [](const std::string&) -> base::Status<app_lib::AppError> {
      return base::ok();
    };
    controls.stop_recording = [&]() -> base::Status<app_lib::AppError> {
      ++stops;
      state->write()->is_recording = false;
      return base::ok();
    };
    app_lib::set_recording_controls(app, controls);
    auto store = app.state<shell::plugins::Stores>().open("pellix_auth.json");
    ASSERT_TRUE(store.ok());
    (*store)->set("auth_data",
                  {{"auth_token", "a"}, {"user_token", "u"}, {"user_data", {{"id", 1}}}});
    ASSERT_TRUE((*store)->save().ok());
    ASSERT_TRUE(app_lib::system_tray::update_tray_menu(app).ok());
    ASSERT_TRUE(eventually([&] {
      return labels(reader.menu(item)) == std::vector<std::string>{open, take, "---", quit};
    })) << "the signed-in menu did not reach the panel";
    ASSERT_TRUE(reader.click(item, reader.menu(item), take));
    ASSERT_TRUE(eventually([&] { return starts == 1; }));
    ASSERT_TRUE(eventually([&] {
      return labels(reader.menu(item)) == std::vector<std::string>{finalize, open, "---", quit};
    })) << "the meeting menu did not follow the start";
    ASSERT_TRUE(reader.click(item, reader.menu(item), finalize));
    ASSERT_TRUE(eventually([&] { return stops == 1; }));
    EXPECT_TRUE(eventually([&] {
      return labels(reader.menu(item)) == std::vector<std::string>{open, take, "---", quit};
    }));

    // Quit asks first: cancelled, the program stays; confirmed, it ends with code 0.
    auto& dialogs =
        dynamic_cast<shell::plugins::HeadlessDialogs&>(app.state<shell::plugins::Dialogs>());
    dialogs.script({false, {}});
    ASSERT_TRUE(reader.click(item, reader.menu(item), quit));
    ASSERT_TRUE(eventually([&] { return dialogs.shown().size() == 1; }));
    // The answer comes back inside the menu's handler on the UI thread; once that handler has
    // returned, a cancelled quit has started nothing.
    ASSERT_TRUE(app.run_on_ui([] {}).ok());
    EXPECT_EQ(*exits, -1);
    dialogs.script({true, {}});
    ASSERT_TRUE(reader.click(item, reader.menu(item), quit));
    EXPECT_TRUE(eventually([&] { return *exits == 0; }));
    app_lib::set_recording_controls(app, {});
  });
}

// The launcher's desktop actions are the tray menu's items: a second launch of the real binary
// with "--open" shows main, with "--quit" it runs the tray's Quit in the running program, which
// asks first (cancelled: it stays) and then quits.
TEST_F(TrayItem, LauncherActionsRunTheTrayItemsInTheRunningProgram) {
  auto exits = std::make_shared<std::atomic<int>>(-1);
  app_lib::system_tray::set_process_exit_for_testing([exits](int code) { *exits = code; });
  with_program([&] {
    const auto& app = *handle_;
    auto launch = [](const char* action) {
      return std::system((std::string(PELLIX_BIN) + " " + action + " >/dev/null 2>&1").c_str());
    };
    ASSERT_TRUE(app.window("main")->hide().ok());
    ASSERT_TRUE(eventually([&] { return !visible(app, "main"); }));
    EXPECT_EQ(launch("--open"), 0);
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));

    auto& dialogs =
        dynamic_cast<shell::plugins::HeadlessDialogs&>(app.state<shell::plugins::Dialogs>());
    dialogs.script({false, {}});
    EXPECT_EQ(launch("--quit"), 0);
    ASSERT_TRUE(eventually([&] { return dialogs.shown().size() == 1; }));
    ASSERT_TRUE(app.run_on_ui([] {}).ok());
    EXPECT_EQ(*exits, -1);
    dialogs.script({true, {}});
    EXPECT_EQ(launch("--quit"), 0);
    EXPECT_TRUE(eventually([&] { return *exits == 0; }));
    app_lib::set_recording_controls(app, {});
  });
}

std::string text_property(SniReader& reader, const std::string& item, const char* name) {
  GVariant* value = reader.property(item, name);
  if (value == nullptr) return "<no property>";
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(value, nullptr)
                         : g_variant_print(value, TRUE);
  g_variant_unref(value);
  return text;
}

// The tooltip's title and text.
std::pair<std::string, std::string> tooltip_of(SniReader& reader, const std::string& item) {
  GVariant* value = reader.property(item, "ToolTip");
  if (value == nullptr) return {"<no property>", ""};
  const char* title = nullptr;
  const char* text = nullptr;
  g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
  std::pair<std::string, std::string> out{title, text};
  g_variant_unref(value);
  return out;
}

// The item's image sizes.
std::vector<std::pair<int, int>> pixmap_sizes(SniReader& reader, const std::string& item) {
  std::vector<std::pair<int, int>> sizes;
  GVariant* value = reader.property(item, "IconPixmap");
  if (value == nullptr) return sizes;
  GVariantIter iter;
  g_variant_iter_init(&iter, value);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
    if (g_variant_get_size(bytes) == static_cast<gsize>(width) * height * 4)
      sizes.emplace_back(width, height);
    g_variant_unref(bytes);
  }
  g_variant_unref(value);
  return sizes;
}

// What a panel reads of the item: the program's name as its id and title, the installed icon by
// name with the image beside it, and a tooltip and status that follow the recording: its
// minutes as they pass, a pause (through the page's command), and its end.
TEST_F(TrayItem, TheItemNamesTheProgramAndTellsOfARecording) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "needs a session bus";
  SniWatcher watcher;
  if (!watcher.ok()) GTEST_SKIP() << "another StatusNotifierWatcher owns the name on this bus";
  // The icon installed where the icon theme finds it, as a package or ~/.local puts it.
  const fs::path icons = home_ / "icons";
  const fs::path apps = icons / "hicolor" / "64x64" / "apps";
  fs::create_directories(apps);
  const auto& png = app_lib::system_tray::tray_icon_png();
  std::ofstream(apps / "com.pellix.io.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons.c_str());

  with_program([&] {
    const auto& app = *handle_;
    SniReader reader(SniReader::Mode::blocking);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(eventually([&] { return !watcher.registered().empty(); }));
    const std::string item = watcher.registered().front();
    auto t = [](const char* key, app_lib::i18n::FluentArgs args = {}) {
      return app_lib::i18n::translate(key, args);
    };
    auto tooltip_says = [&](const std::string& text) {
      return eventually([&] { return tooltip_of(reader, item).second == text; });
    };
    auto status_is = [&](const char* status) {
      return eventually([&] { return text_property(reader, item, "Status") == status; });
    };

    // At rest.
    EXPECT_EQ(text_property(reader, item, "Id"), "com.pellix.io");
    EXPECT_EQ(text_property(reader, item, "Title"), "Pellix");
    EXPECT_EQ(text_property(reader, item, "IconName"), "com.pellix.io");
    EXPECT_EQ(pixmap_sizes(reader, item), (std::vector<std::pair<int, int>>{{64, 64}}));
    EXPECT_EQ(tooltip_of(reader, item).first, "Pellix");
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_idle")));
    EXPECT_EQ(text_property(reader, item, "Status"), "Active");

    // A recording that has run for 50 s: its first minute passes without anything
    // else asking the tray.
    auto container = app.try_state<app_lib::Container>();
    ASSERT_TRUE(container);
    auto state = container->app_state->recording_state;
    {
      auto s = state->write();
      s->is_recording = true;
      s->started_at = std::chrono::steady_clock::now() - 50s;
    }
    ASSERT_TRUE(app_lib::system_tray::update_tray_menu(app).ok());
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_recording", {{"duration", "0 min"}})));
    EXPECT_TRUE(status_is("NeedsAttention"));
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_recording", {{"duration", "1 min"}})));

    // Paused from the page: the tooltip says so at once.
    EXPECT_EQ(
        page("main", "return await window.__PELLIX_INTERNALS__.invoke('pause_recording', {});"),
        nullptr);
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_paused", {{"duration", "1 min"}})));
    EXPECT_TRUE(status_is("NeedsAttention"));
    EXPECT_EQ(
        page("main", "return await window.__PELLIX_INTERNALS__.invoke('resume_recording', {});"),
        nullptr);
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_recording", {{"duration", "1 min"}})));

    // Ended.
    state->write()->is_recording = false;
    ASSERT_TRUE(app_lib::system_tray::update_tray_menu(app).ok());
    EXPECT_TRUE(tooltip_says(t("system_tray.tooltip_idle")));
    EXPECT_TRUE(status_is("Active"));
  });
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

bool run_tool(std::vector<std::string> args) {
  pid_t pid = spawn(std::move(args));
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Without a watcher the program's tray is the XEmbed icon: under trayer a left click brings
// "main" back and the menu's items act.
TEST_F(TrayItem, StatusIconUnderTrayerActsOnClicksAndItems) {
  if (!shell::gtk::display_available()) GTEST_SKIP() << "needs an X display";
  pid_t trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                        "--heighttype", "pixel", "--height", "32", "--SetDockType", "true"});
  if (trayer < 0) GTEST_SKIP() << "trayer is not installed";
  auto exits = std::make_shared<std::atomic<int>>(-1);
  app_lib::system_tray::set_process_exit_for_testing([exits](int code) { *exits = code; });
  bool skipped = false;
  with_program([&] {
    const auto& app = *handle_;
    auto* tray = dynamic_cast<shell::plugins::DesktopTray*>(
        app.state<app_lib::system_tray::TrayIcon>().tray.get());
    ASSERT_NE(tray, nullptr);
    auto icon = [&] { return app.run_on_ui([&] { return tray->status_icon(); }).value(); };
    if (icon() == nullptr) {
      skipped = true;  // a watcher runs on this bus
      return;
    }
    ASSERT_TRUE(eventually([&] { return visible(app, "main"); }));
    ASSERT_TRUE(app.window("main")->hide().ok());
    ASSERT_TRUE(eventually([&] { return !visible(app, "main"); }));
    // trayer settles its size after embedding, moving the icon: click where it is now, and
    // again where it has moved to, until a click has brought "main" back (one more click on
    // the icon only shows "main" again).
    auto where = [&] {
      return app
          .run_on_ui([&] { return icon()->is_embedded() ? icon()->geometry() : std::nullopt; })
          .value();
    };
    EXPECT_TRUE(eventually(
        [&] {
          auto area = where();
          if (!area) return false;
          const int x = area->x + area->width / 2, y = area->y + area->height / 2;
          return run_tool({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
                           "1"}) &&
                 eventually([&] { return visible(app, "main"); }, 2s);
        },
        60s))
        << "a left click did not bring main back";

    // The right button opens the menu; its items act.
    ASSERT_TRUE(app.window("main")->hide().ok());
    ASSERT_TRUE(eventually([&] { return !visible(app, "main"); }));
    ASSERT_TRUE(run_tool({"xdotool", "click", "3"}));
    ASSERT_TRUE(
        eventually([&] { return app.run_on_ui([&] { return icon()->menu_showing(); }).value(); }));
    ASSERT_TRUE(app.run_on_ui([&] { return icon()->activate_item("show"); }).value());
    EXPECT_TRUE(eventually([&] { return visible(app, "main"); }));
    auto& dialogs =
        dynamic_cast<shell::plugins::HeadlessDialogs&>(app.state<shell::plugins::Dialogs>());
    dialogs.script({true, {}});
    ASSERT_TRUE(app.run_on_ui([&] { return icon()->activate_item("quit"); }).value());
    EXPECT_TRUE(eventually([&] { return *exits == 0; }));
  });
  ::kill(trayer, SIGTERM);
  ::waitpid(trayer, nullptr, 0);
  if (skipped) GTEST_SKIP() << "a StatusNotifierWatcher runs on this bus";
}

// A desktop without any tray host (no watcher on the bus, no XEmbed tray on the screen): the real
// program says so and shows main, also when started hidden, as from the autostart entry.
TEST_F(TrayItem, WithoutATrayHostAHiddenStartShowsMain) {
  if (!shell::gtk::display_available()) GTEST_SKIP() << "needs an X display";
  const fs::path log = home_ / "data" / "com.pellix.io" / "logs" / "pellix.log";
  auto log_text = [&] {
    std::ifstream in(log);
    std::ostringstream read;
    read << in.rdbuf();
    return read.str();
  };
  const pid_t program = spawn({PELLIX_BIN, "--hidden"});
  ASSERT_GT(program, 0);
  const bool said = eventually(
      [&] { return log_text().find("No system tray host on this desktop") != std::string::npos; },
      30s);
  const bool other_host = log_text().find("tray icon: status notifier item") != std::string::npos;
  const bool shown =
      said &&
      eventually(
          [&] {
            return run_tool({"xdotool", "search", "--onlyvisible", "--class", "com.pellix.io"});
          },
          20s);
  ::kill(program, SIGTERM);
  int status = 0;
  ::waitpid(program, &status, 0);
  if (other_host) GTEST_SKIP() << "a StatusNotifierWatcher runs on this bus";
  EXPECT_TRUE(said) << log_text();
  EXPECT_TRUE(shown) << "main is not shown";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
