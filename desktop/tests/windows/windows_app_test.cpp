// The window subsystem in a real shell application on the headless backend: start state,
// close and focus handling of "main", run events, the overlay rule, the page probe, the tray's
// items and the quit.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"
#include "commands/window.h"
#include "container.h"
#include "platform/fake/manual_resume_watcher.h"
#include "services/app_state.h"
#include "setup/app_builder.h"
#include "setup/webview_recovery.h"
#include "shell/plugins/plugins.h"
#include "support/fake_window_services.h"
#include "support/headless_app.h"
#include "support/window_app_test.h"
#include "testing/eventually.h"
#include "windows/system_tray.h"
#include "windows/window_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_lib::Container;

using pellix_test::eventually;

class WindowsApp : public pellix_test::WindowAppTest {
 protected:
  void SetUp() override {
    WindowAppTest::SetUp();
    app_lib::webview_recovery::reset_for_testing();
    dialogs_ = std::make_shared<shell::plugins::HeadlessDialogs>();
    services_ = std::make_shared<pellix_test::FakeWindowServices>();
    services_->on_show_ask_panel = [this]() -> base::Status<std::string> {
      ++ask_panel_shows_;
      return base::ok();
    };
    exits_ = std::make_shared<std::atomic<int>>(-1);
    app_lib::system_tray::set_process_exit_for_testing(
        [exits = exits_](int code) { *exits = code; });
  }
  void TearDown() override {
    app_.reset();
    app_lib::system_tray::set_process_exit_for_testing([](int code) { std::_Exit(code); });
    WindowAppTest::TearDown();
  }

  void start(std::vector<std::string> args = {"/usr/bin/pellix"},
             const std::function<void(shell::Context&)>& adjust = {},
             shell::headless::Options options = {}) {
    auto context = pellix_test::four_window_context();
    if (adjust) adjust(context);
    launch(
        std::move(context),
        [&](shell::Builder& b) {
          b.plugin(shell::plugins::dialog_plugin(dialogs_));
          b.setup([this, args](const shell::AppHandle& app) -> base::Status<std::string> {
            // The overlay and tray operations go to the real code; the Ask panel is counted.
            services_->on_refresh_overlay_visibility = [this, app] {
              auto main = app.window("main");
              auto focused = main ? main->is_focused() : shell::WindowResult<bool>(true);
              const bool unfocused = focused.ok() && !*focused;
              auto refreshed = app_lib::commands::window::refresh_overlay_visibility(
                  app, *container_, app_lib::settings_store(app));
              if (unfocused) ++unfocused_refreshes_;
              return refreshed;
            };
            services_->on_update_tray_menu = [app] {
              return app_lib::system_tray::update_tray_menu(app);
            };
            app_lib::install_window_services(app, services_);
            (void)app_lib::window_manager::init_windows(app, args);
            if (auto tray = app_lib::system_tray::build_system_tray(app); !tray.ok()) {
              return base::Err(tray.error().to_string());
            }
            return base::ok();
          });
        },
        app_lib::window_manager::on_run_event, std::move(options));
  }

  shell::plugins::HeadlessTray& tray() const {
    return dynamic_cast<shell::plugins::HeadlessTray&>(
        *app().state<app_lib::system_tray::TrayIcon>().tray);
  }
  void set_recording(bool on) {
    container_->app_state->recording_state->write()->is_recording = on;
  }
  std::vector<std::string> menu_ids() const {
    std::vector<std::string> ids;
    for (const auto& item : tray().menu()) ids.push_back(item.id.empty() ? "---" : item.id);
    return ids;
  }

  std::shared_ptr<shell::plugins::HeadlessDialogs> dialogs_;
  std::shared_ptr<pellix_test::FakeWindowServices> services_;
  std::atomic<int> ask_panel_shows_{0};
  // Refreshes through the window services that began while "main" was not focused, counted
  // once they have returned: the proof that a loss of focus has been acted on.
  std::atomic<int> unfocused_refreshes_{0};
  std::shared_ptr<std::atomic<int>> exits_;
};

TEST_F(WindowsApp, HiddenStartKeepsEveryWindowHidden) {
  start({"/usr/bin/pellix", "--hidden"});
  for (const char* label : {"main", "overlay", "notification", "ask-pellix-panel"}) {
    EXPECT_FALSE(visible(label)) << label;
  }
  EXPECT_TRUE(logged("App started with --hidden flag, hiding main window"));
  EXPECT_TRUE(eventually([&] { return logged("Setting overlay to default position"); }));
}

TEST_F(WindowsApp, CapitalisedFlagIsANormalStart) {
  start({"/usr/bin/pellix", "--HIDDEN"});
  EXPECT_TRUE(visible("main"));
  EXPECT_FALSE(visible("overlay"));
  EXPECT_TRUE(logged("App started normally, showing main window"));
}

TEST_F(WindowsApp, CloseOfMainHidesItAndShowsTheAskPanelOnlyWhenAllowed) {
  start();
  // Signed out: hidden, no panel.
  app_->controller().user_close("main");
  ASSERT_TRUE(eventually([&] { return !visible("main"); }));
  EXPECT_EQ(ask_panel_shows_, 0);
  ASSERT_TRUE(app().window("main").has_value());  // never destroyed
  EXPECT_TRUE(logged("Main window close requested - hiding window but keeping dock icon visible"));

  // Signed in and not restricted: the panel comes up.
  container_->app_state->authenticated->store(true);
  container_->app_state->ask_pellix_panel_restricted->store(false);
  ASSERT_TRUE(app().window("main")->show().ok());
  app_->controller().user_close("main");
  ASSERT_TRUE(eventually([&] { return !visible("main"); }));
  EXPECT_EQ(ask_panel_shows_, 1);

  // A close of another window is left to the framework.
  app_->controller().user_close("notification");
  EXPECT_TRUE(eventually([&] { return !app().window("notification").has_value(); }));
}

TEST_F(WindowsApp, ExitRequestWithoutACodeKeepsTheAppInTheTray) {
  start();
  app().request_exit();
  EXPECT_TRUE(eventually([&] {
    return logged("RunEvent: ExitRequested (no exit code) - keeping app alive in tray");
  }));
  auto label = app_->invoke("overlay", "get_current_window_label");
  ASSERT_TRUE(label.ok) << label.value.dump();
  EXPECT_EQ(label.value, "overlay");
  // The fixture's exit(0) then ends the loop: "Some(0)".
  app_.reset();
  EXPECT_TRUE(
      logged("RunEvent: ExitRequested with code Some(0) - allowing programmatic exit/restart"));
}

TEST_F(WindowsApp, OverlayFollowsTheFocusOfMainDuringARecording) {
  start();
  set_recording(true);
  app_->controller().user_focus("main");
  // Focus leaves "main" for another window: the overlay appears.
  ASSERT_TRUE(app().window("notification")->show().ok());
  app_->controller().user_focus("notification");
  ASSERT_TRUE(eventually([&] { return visible("overlay"); }));
  EXPECT_TRUE(eventually([&] {
    return logged(
        "Overlay shown - overlay enabled: true, recording active: true, main window focused: "
        "false");
  }));
  app_->controller().user_focus("main");
  EXPECT_TRUE(eventually([&] { return !visible("overlay"); }));

  // The setting off hides it whatever the focus; the command answers null.
  auto hidden = app_->invoke("main", "hide_overlay_window");
  ASSERT_TRUE(hidden.ok) << hidden.value.dump();
  const int refreshes = unfocused_refreshes_;
  app_->controller().user_focus("notification");
  ASSERT_TRUE(eventually([&] { return unfocused_refreshes_ > refreshes; }));
  EXPECT_FALSE(visible("overlay"));
  auto shown = app_->invoke("main", "show_overlay_window");
  ASSERT_TRUE(shown.ok);
  EXPECT_TRUE(visible("overlay"));
  // No recording: a refresh hides it again.
  set_recording(false);
  ASSERT_TRUE(app_->invoke("main", "update_overlay_visibility").ok);
  EXPECT_FALSE(visible("overlay"));
}

// Refreshes racing with the state: once a refresh that began after the last change returns,
// no refresh still running on an older reading may undo it (readings and show/hide are one step).
TEST_F(WindowsApp, OverlayRefreshesRacingWithTheStateEndOnTheNewestReading) {
  start();
  ASSERT_TRUE(app().window("notification")->show().ok());
  app_->controller().user_focus("notification");  // "main" is not focused throughout
  auto refresh = [&] {
    return app_lib::commands::window::refresh_overlay_visibility(app(), *container_,
                                                                 app_lib::settings_store(app()));
  };
  for (int round = 0; round < 20; ++round) {
    const bool recording = round % 2 == 0;
    set_recording(!recording);
    std::atomic<bool> stop{false};
    std::atomic<int> raced{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < 3; ++i) {
      racers.emplace_back([&] {
        while (!stop) {
          (void)refresh();
          ++raced;
        }
      });
    }
    // The racers are under way on the old state before it changes.
    ASSERT_TRUE(eventually([&] { return raced >= 3; }, 10s, 1ms));
    set_recording(recording);
    ASSERT_TRUE(refresh().ok());
    stop = true;
    for (auto& t : racers) t.join();
    EXPECT_EQ(visible("overlay"), recording) << "round " << round;
  }
}

TEST_F(WindowsApp, MainWindowCommands) {
  start();
  auto shown_events = app_->controller().listen("overlay", "main-window-shown");
  ASSERT_TRUE(shown_events.get().ok);
  ASSERT_TRUE(app_->invoke("main", "hide_main_window").ok);
  EXPECT_FALSE(visible("main"));
  EXPECT_EQ(app_->invoke("main", "is_window_visible").value, false);
  ASSERT_TRUE(app_->invoke("main", "show_main_window").ok);
  EXPECT_TRUE(visible("main"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& d : app_->controller().received("overlay")) {
      if (d.event == "main-window-shown" && d.payload.is_null()) return true;
    }
    return false;
  }));
  EXPECT_EQ(app_->invoke("ask-pellix-panel", "get_current_window_label").value, "ask-pellix-panel");
  EXPECT_EQ(app_->invoke("main", "get_monitor_info").value,
            "Primary Monitor: 1920x1080 at (0, 0)\nAvailable Monitors: 1\nMonitor 1: 1920x1080 at "
            "(0, 0)\n");
  ASSERT_TRUE(app_->invoke("main", "set_overlay_to_default_position").ok);
  EXPECT_EQ(*app().window("overlay")->outer_position(), (shell::PhysicalPosition{1800, 270}));
}

TEST_F(WindowsApp, ProbeCountsOnlyIssuedNoncesFromMainAndReloadsADeadPage) {
  start();
  namespace wr = app_lib::webview_recovery;
  // The focus gain of the start may probe the page (which never answers here): let that probe
  // end before this test counts nonces.
  // That probe ends with the reload, whose load is the sign that it has returned.
  if (eventually(
          [&] { return logged("[WebviewRecovery] page unresponsive - reloading main window"); },
          8s)) {
    ASSERT_TRUE(eventually([&] { return app_->controller().loads("main").size() > 1; }));
  }
  wr::reset_for_testing();
  forget_log();
  auto scripts_before = app_->controller().scripts("main").size();
  std::thread probe([&] { wr::probe_webview_liveness(app()); });
  ASSERT_TRUE(
      eventually([&] { return app_->controller().scripts("main").size() > scripts_before; }));
  EXPECT_NE(app_->controller().scripts("main").back().find("'webview_liveness_pong', {nonce: 1}"),
            std::string::npos);
  // A nonce never handed out, and the right nonce from another window: neither counts.
  EXPECT_TRUE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", 99}}).ok);
  EXPECT_TRUE(app_->invoke("overlay", "webview_liveness_pong", nlohmann::json{{"nonce", 1}}).ok);
  // The page answers the second attempt only.
  ASSERT_TRUE(
      eventually([&] { return app_->controller().scripts("main").size() > scripts_before + 1; }));
  EXPECT_TRUE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", 2}}).ok);
  probe.join();
  EXPECT_TRUE(logged("[WebviewRecovery] probe 1 unanswered after 2000ms (strike 1/2)"));
  EXPECT_TRUE(logged("[WebviewRecovery] probe 2 answered - page alive"));
  EXPECT_FALSE(logged("reloading main window"));
  EXPECT_FALSE(logged("probe 99"));

  // Mistyped nonces are refused by the framework.
  EXPECT_FALSE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", "5"}}).ok);
  EXPECT_FALSE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", -1}}).ok);
  EXPECT_EQ(app_->invoke("main", "simulate_webview_death").error,
            "simulate_webview_death is disabled in release builds");

  // A page that answers nothing is reloaded once; a second dead verdict within 30 s is not.
  auto loads_before = app_->controller().loads("main").size();
  wr::set_wall_clock_for_testing([] { return std::int64_t{1000}; });
  wr::probe_webview_liveness(app());
  EXPECT_TRUE(logged("[WebviewRecovery] probe 3 unanswered after 2000ms (strike 1/2)"));
  EXPECT_TRUE(logged("[WebviewRecovery] probe 4 unanswered after 2000ms (strike 2/2)"));
  EXPECT_TRUE(logged("[WebviewRecovery] page unresponsive - reloading main window"));
  EXPECT_TRUE(eventually([&] { return app_->controller().loads("main").size() > loads_before; }));
  wr::set_wall_clock_for_testing([] { return std::int64_t{1010}; });
  wr::probe_webview_liveness(app());
  EXPECT_TRUE(logged("[WebviewRecovery] page dead but within reload debounce (30s) - skipping"));
  wr::set_wall_clock_for_testing(nullptr);

  // Hidden "main": no probe at all.
  ASSERT_TRUE(app().window("main")->hide().ok());
  auto scripts_hidden = app_->controller().scripts("main").size();
  wr::probe_webview_liveness(app());
  EXPECT_EQ(app_->controller().scripts("main").size(), scripts_hidden);
}

// The focus gain of the start comes while main's first page still loads: the probe waits for
// the load to end and then probes, so a slow first load is not reloaded as a dead page.
TEST_F(WindowsApp, ProbeWaitsForTheFirstLoadInsteadOfReloadingIt) {
  shell::headless::Options options;
  options.hold_page_loads = true;
  start({"/usr/bin/pellix"}, {}, options);
  ASSERT_TRUE(visible("main"));
  ASSERT_FALSE(*app().window("main")->is_page_loaded());
  ASSERT_TRUE(eventually([&] {
    return logged("[WebviewRecovery] page still loading - probing once it has loaded");
  })) << log_text();
  const std::string pong = "'webview_liveness_pong', {nonce: 1}";
  auto probed = [&] {
    for (const auto& script : app_->controller().scripts("main")) {
      if (script.find(pong) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_FALSE(probed()) << "probed while the page was loading";
  app_->controller().finish_page_load("main");
  ASSERT_TRUE(eventually(probed));
  EXPECT_TRUE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", 1}}).ok);
  EXPECT_TRUE(
      eventually([&] { return logged("[WebviewRecovery] probe 1 answered - page alive"); }));
  EXPECT_FALSE(logged("reloading main window"));
  EXPECT_EQ(app_->controller().loads("main").size(), 1u);
}

// A wake-up of the system (the resume watcher's callback) is the resumed run event, which
// probes the page of "main" once.
TEST_F(WindowsApp, ResumeOfTheSystemProbesThePageOnce) {
  // "main" shown without taking the focus: no focus gain probes the page.
  start({"/usr/bin/pellix", "--hidden"}, [](shell::Context& context) {
    for (auto& window : context.windows) {
      if (window.label == "main") window.focus = false;
    }
  });
  ASSERT_TRUE(app().window("main")->show().ok());
  ASSERT_TRUE(visible("main"));
  auto source = std::make_shared<platform::fake::ManualResumeSource>();
  app_lib::window_manager::watch_resumes(app(), source->factory());
  ASSERT_EQ(source->watchers(), 1u);
  const std::string pong = "'webview_liveness_pong', {nonce: ";
  auto probes = [&] {
    std::vector<std::string> out;
    for (const auto& script : app_->controller().scripts("main")) {
      if (script.find(pong) != std::string::npos) out.push_back(script);
    }
    return out;
  };
  EXPECT_TRUE(probes().empty());

  source->resume();
  ASSERT_TRUE(eventually([&] { return probes().size() == 1; }));
  EXPECT_NE(probes().back().find(pong + "1}"), std::string::npos);
  EXPECT_TRUE(app_->invoke("main", "webview_liveness_pong", nlohmann::json{{"nonce", 1}}).ok);
  ASSERT_TRUE(
      eventually([&] { return logged("[WebviewRecovery] probe 1 answered - page alive"); }));
  const std::string text = log_text();
  const std::string line = "RunEvent: Resumed - probing webview liveness";
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_NE(text.find(line), std::string::npos);
  EXPECT_EQ(probes().size(), 1u);
}

TEST_F(WindowsApp, TrayMenuFollowsTheStateAndTheNewestUpdateWins) {
  start();
  using V = std::vector<std::string>;
  EXPECT_EQ(menu_ids(), (V{"show", "---", "quit"}));
  // Signed in (the stored record decides), recording: the meeting layout.
  auto store = app().state<shell::plugins::Stores>().open("pellix_auth.json");
  ASSERT_TRUE(store.ok());
  (*store)->set("auth_data",
                {{"auth_token", "a"}, {"user_token", "u"}, {"user_data", {{"id", 1}}}});
  ASSERT_TRUE((*store)->save().ok());
  set_recording(true);
  ASSERT_TRUE(app_lib::system_tray::update_tray_menu(app()).ok());
  EXPECT_TRUE(eventually([&] {
    return menu_ids() == V{"finalize_meeting", "show", "---", "quit"};
  }));

  // Updates racing with the state: whatever order they ran in, the last one made after the
  // final change is what stays.
  std::vector<std::thread> racers;
  std::atomic<bool> stop{false};
  std::atomic<int> updates{0};
  for (int i = 0; i < 4; ++i) {
    racers.emplace_back([&] {
      while (!stop) {
        (void)app_lib::system_tray::update_tray_menu(app());
        ++updates;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return updates >= 8; }, 10s, 1ms));
  set_recording(false);
  stop = true;
  for (auto& t : racers) t.join();
  ASSERT_TRUE(app_lib::system_tray::update_tray_menu(app()).ok());
  EXPECT_TRUE(eventually([&] { return menu_ids() == V{"show", "take_notes", "---", "quit"}; }));
}

TEST_F(WindowsApp, TrayItemsAndLeftClicks) {
  start({"/usr/bin/pellix", "--hidden"});
  // Signed out: a left click (release) shows "main"; presses and right clicks do nothing.
  tray().click({shell::plugins::MouseButton::right, shell::plugins::ButtonState::up, 0, 0});
  tray().click({shell::plugins::MouseButton::left, shell::plugins::ButtonState::down, 0, 0});
  // The tray hands a click to its handler on the clicking thread, which turns a press or
  // another button away before it starts any work: there is nothing left to wait for.
  EXPECT_FALSE(visible("main"));
  tray().click({shell::plugins::MouseButton::left, shell::plugins::ButtonState::up, 0, 0});
  EXPECT_TRUE(eventually([&] { return visible("main"); }));

  // Signed in: the click hides "main" and brings the panel up expanded.
  container_->app_state->authenticated->store(true);
  container_->app_state->ask_pellix_panel_restricted->store(false);
  std::atomic<int> expands{0};
  services_->on_set_ask_panel_expanded = [&](bool e) -> base::Status<std::string> {
    if (e) ++expands;
    return base::ok();
  };
  tray().click({shell::plugins::MouseButton::left, shell::plugins::ButtonState::up, 0, 0});
  EXPECT_TRUE(eventually([&] { return expands == 1; }));
  EXPECT_FALSE(visible("main"));
  EXPECT_EQ(ask_panel_shows_, 1);

  // "show" brings "main" back.
  ASSERT_TRUE(tray().click_menu_item("show"));
  EXPECT_TRUE(eventually([&] { return visible("main"); }));
  EXPECT_TRUE(logged("Show menu item clicked"));

  // Without the recording side, the start and finalize items report and change nothing.
  (void)tray().click_menu_item("take_notes");  // not in this menu: refused by the tray
  app_lib::system_tray::on_tray_menu_event(app(), "take_notes");
  app_lib::system_tray::on_tray_menu_event(app(), "finalize_meeting");
  EXPECT_TRUE(eventually([&] { return logged("Failed to start recording from system tray: "); }));
  EXPECT_TRUE(eventually([&] { return logged("Failed to finalize meeting from system tray: "); }));
}

// "show" builds "main" anew when its window is gone: the application's page, titled with the
// product's name, shown and focused.
TEST_F(WindowsApp, ShowRebuildsAMissingMainWindow) {
  start({"/usr/bin/pellix", "--hidden"});
  const auto loads_before = app_->controller().loads("main").size();
  app_->controller().destroy_window("main");
  ASSERT_TRUE(eventually([&] { return !app().window("main"); }));
  ASSERT_TRUE(tray().click_menu_item("show"));
  ASSERT_TRUE(eventually([&] { return visible("main"); }));
  auto main = app().window("main");
  EXPECT_EQ(main->title().value(), "Pellix");
  EXPECT_TRUE(eventually([&] { return main->is_focused().ok() && *main->is_focused(); }));
  EXPECT_TRUE(eventually([&] { return app_->controller().loads("main").size() > loads_before; }));
  EXPECT_EQ(app().windows().size(), 4u);
  // A second "show" finds it and builds nothing more.
  ASSERT_TRUE(tray().click_menu_item("show"));
  EXPECT_TRUE(eventually([&] {
    return log_text().find("Show menu item clicked") != log_text().rfind("Show menu item clicked");
  }));
  EXPECT_EQ(app().windows().size(), 4u);
}

TEST_F(WindowsApp, QuitCancelledKeepsRunningConfirmedFinalizesTheRecordingFirst) {
  start({"/usr/bin/pellix", "--hidden"});
  dialogs_->script({.confirmed = false, .paths = {}});
  ASSERT_TRUE(tray().click_menu_item("quit"));
  EXPECT_TRUE(eventually(
      [&] { return logged("User cancelled quit - hiding window and returning to system tray"); }));
  EXPECT_TRUE(visible("main"));  // shown before the dialog
  ASSERT_FALSE(dialogs_->shown().empty());
  const auto box = dialogs_->shown().back().box;
  EXPECT_EQ(box.title, "Quit Pellix?");
  EXPECT_EQ(box.ok_label, "Quit");
  EXPECT_EQ(box.cancel_label, "Cancel");
  EXPECT_EQ(exits_->load(), -1);

  // Confirmed during a recording: the recording is finalized, then the process ends with 0.
  set_recording(true);
  std::atomic<long long> limit_ms{0};
  std::atomic<int> exit_seen_at_finalize{0};
  app_lib::RecordingControls controls;
  controls.finalize_for_quit = [&](std::chrono::milliseconds limit) {
    limit_ms = limit.count();
    exit_seen_at_finalize = exits_->load();
    set_recording(false);
    return true;
  };
  app_lib::set_recording_controls(app(), controls);
  dialogs_->script({.confirmed = true, .paths = {}});
  ASSERT_TRUE(tray().click_menu_item("quit"));
  ASSERT_TRUE(eventually([&] { return *exits_ == 0; }));
  EXPECT_EQ(limit_ms, 20000);
  EXPECT_EQ(exit_seen_at_finalize.load(), -1);  // finalized before the exit
  EXPECT_TRUE(logged("User confirmed quit - completely terminating application"));
  EXPECT_TRUE(logged("Recording finalized before quitting"));
  EXPECT_TRUE(logged("Force terminating application immediately"));
}

TEST_F(WindowsApp, QuitDoesNotWaitForeverOnAStuckFinalization) {
  start({"/usr/bin/pellix", "--hidden"});
  set_recording(true);
  app_lib::RecordingControls controls;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  controls.finalize_for_quit = [released](std::chrono::milliseconds) {
    released.wait();
    return true;
  };
  // What is on disk is told as it is, after the sender was asked to keep it there.
  std::atomic<long long> keep_bound_ms{0};
  controls.keep_on_disk_for_quit = [&](std::chrono::milliseconds bound) {
    keep_bound_ms = bound.count();
    return std::string("2 chunk(s), 41.5 s of audio");
  };
  app_lib::set_recording_controls(app(), controls);
  std::thread quit([&] { app_lib::system_tray::terminate_after_finalizing(app(), 300ms); });
  quit.join();
  EXPECT_EQ(exits_->load(), 0);
  EXPECT_EQ(keep_bound_ms.load(), 75);
  EXPECT_TRUE(logged(
      "Recording not finalized before quitting (limit 0 s) - 2 chunk(s), 41.5 s of audio stay in "
      "the chunk files for the next start"));
  release->set_value();
}

TEST_F(WindowsApp, QuitThatCouldNotFinalizeSaysWhatStaysOnDisk) {
  start({"/usr/bin/pellix", "--hidden"});
  set_recording(true);
  app_lib::RecordingControls controls;
  controls.finalize_for_quit = [](std::chrono::milliseconds) { return false; };
  controls.keep_on_disk_for_quit = [](std::chrono::milliseconds) {
    return std::string("1 chunk(s), 30.0 s of audio");
  };
  app_lib::set_recording_controls(app(), controls);
  app_lib::system_tray::terminate_after_finalizing(app(), 2s);
  EXPECT_EQ(exits_->load(), 0);
  EXPECT_FALSE(logged("Recording finalized before quitting"));
  EXPECT_TRUE(logged("1 chunk(s), 30.0 s of audio stay in the chunk files for the next start"));
}

}  // namespace

namespace {

TEST(WindowServicesLookup, UnwiredUntilInstalledAndSaysSoInTheLog) {
  std::ostringstream log;
  ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
  base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  {
    pellix_test::HeadlessApp app(pellix_test::four_window_context(), [](shell::Builder&) {});
    ASSERT_TRUE(app.ok()) << app.error();
    auto unwired = app_lib::window_services(app.handle());
    EXPECT_TRUE(unwired->hide_ask_panel().ok());
    EXPECT_TRUE(unwired->update_tray_menu().ok());
    EXPECT_FALSE(unwired->main_window_visible().has_value());
    base::log::flush();
    EXPECT_NE(log.str().find("[WindowServices] hide_ask_panel: not available in this build"),
              std::string::npos);

    auto fake = std::make_shared<pellix_test::FakeWindowServices>();
    EXPECT_TRUE(app_lib::install_window_services(app.handle(), fake));
    EXPECT_EQ(app_lib::window_services(app.handle()), fake);
    // The first one installed stays.
    EXPECT_FALSE(app_lib::install_window_services(
        app.handle(), std::make_shared<pellix_test::FakeWindowServices>()));
    EXPECT_EQ(app_lib::window_services(app.handle()), fake);
  }
  base::log::shutdown();
}

}  // namespace
