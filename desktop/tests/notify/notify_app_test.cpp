// The notification window, the Ask panel and the chat transfer in a real shell application on
// the headless backend: the commands as pages invoke them, the native listeners, the ready
// handshake (a reload included), placement on one and two monitors, and the lock-down hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/ask_pellix_panel.h"
#include "commands/dispatcher.h"
#include "commands/version_check.h"
#include "container.h"
#include "services/app_state.h"
#include "services/notification_events.h"
#include "setup/app_builder.h"
#include "shell/plugins/plugins.h"
#include "support/headless_app.h"
#include "support/window_app_test.h"
#include "testing/eventually.h"
#include "windows/ask_pellix_panel_service.h"
#include "windows/desktop_window_services.h"
#include "windows/notification_service.h"
#include "windows/window_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app_lib::Container;
using nlohmann::json;

using pellix_test::eventually;

class NotifyApp : public pellix_test::WindowAppTest {
 protected:
  void start(shell::headless::Options options = {}) {
    launch(
        pellix_test::four_window_context(),
        [](shell::Builder& b) {
          app_lib::manage_panel_services(b);
          b.setup([](const shell::AppHandle& app) -> base::Status<std::string> {
            app_lib::install_window_services(app, app_lib::make_window_services(app));
            (void)app_lib::window_manager::init_windows(app, {"/usr/bin/pellix", "--hidden"});
            auto container = app.try_state<Container>();
            app_lib::notification_events::setup_notification_event_listeners(app, [container] {
              return container && container->app_state->recording_state->read()->is_recording;
            });
            return base::ok();
          });
        },
        shell::RunEventHandler{}, std::move(options));
  }

  shell::PhysicalPosition position(const std::string& label) const {
    return *app().window(label)->outer_position();
  }
  shell::PhysicalSize size(const std::string& label) const {
    return *app().window(label)->inner_size();
  }
  void listen(const std::string& label, const std::string& event) {
    auto f = app_->controller().listen(label, event);
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(f.get().ok);
  }
  // The events the page of `label` received, by name, in order.
  std::vector<std::pair<std::string, json>> received(const std::string& label) const {
    std::vector<std::pair<std::string, json>> out;
    for (const auto& d : app_->controller().received(label)) out.emplace_back(d.event, d.payload);
    return out;
  }
  bool eventually_logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return eventually([&] { return logged(text); }, limit);
  }
  void sign_in(bool restricted = false) {
    container_->app_state->authenticated->store(true);
    container_->app_state->ask_pellix_panel_restricted->store(restricted);
  }
  shell::InvokeResponse invoke(const std::string& label, const std::string& command,
                               json args = json::object()) {
    return app_->invoke(label, command, std::move(args));
  }
  void listen_to_notifications() {
    for (const char* e : {"show-notification-native", "show-meeting-end-notification-native",
                          "show-auto-pause-reminder-native", "show-silence-warning-native"}) {
      listen("notification", e);
    }
  }
};

TEST_F(NotifyApp, ReadyHandshakeBeforeAndAfterThePageSignals) {
  start();
  listen_to_notifications();
  ASSERT_TRUE(invoke("notification", "init_notification_panel").ok);
  EXPECT_TRUE(logged("✅ [NOTIFICATION WINDOWS] Always on top set successfully"));
  EXPECT_TRUE(*app().window("notification")->is_always_on_top());

  // Before ready: answered at once, shown once the page signals.
  auto early = invoke("main", "show_notification_native",
                      {{"title", "mic_notification_meeting_detected"}, {"appName", "Zoom"}});
  ASSERT_TRUE(early.ok) << early.error;
  EXPECT_TRUE(
      logged("🔔 [NOTIFICATION WINDOWS] React component not ready yet, scheduling notification with "
             "delay"));
  ASSERT_TRUE(invoke("notification", "notification_react_ready").ok);
  ASSERT_TRUE(eventually([&] { return visible("notification"); }));
  EXPECT_TRUE(eventually_logged("React component ready after "));
  EXPECT_EQ(position("notification"), (shell::PhysicalPosition{1920 - 470, 50}));
  ASSERT_TRUE(eventually([&] { return !received("notification").empty(); }));
  EXPECT_EQ(received("notification")[0],
            (std::pair<std::string, json>{
                "show-notification-native",
                {{"title", "mic_notification_meeting_detected"}, {"appName", "Zoom"}}}));

  // After ready: presented inside the command.
  ASSERT_TRUE(invoke("notification", "close_notification_panel").ok);
  EXPECT_FALSE(visible("notification"));
  ASSERT_TRUE(invoke("notification", "close_notification_panel").ok)
      << "hiding a hidden window succeeds";
  ASSERT_TRUE(invoke("main", "test_notification_native").ok);
  EXPECT_TRUE(visible("notification"));
  ASSERT_TRUE(eventually([&] { return received("notification").size() == 2; }));
  EXPECT_EQ(received("notification")[1].second,
            (json{{"title", "mic_notification_meeting_detected"}, {"appName", "Chrome, Zoom"}}));

  // Repeated init and ready are harmless and the set-up runs once.
  ASSERT_TRUE(invoke("notification", "init_notification_panel").ok);
  ASSERT_TRUE(invoke("notification", "notification_react_ready").ok);
  auto setups = log_text();
  std::size_t count = 0;
  for (auto at = setups.find("Running window setup on main thread"); at != std::string::npos;
       at = setups.find("Running window setup on main thread", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

TEST_F(NotifyApp, AReloadClearsReadyAndALateInitDoesNotUndoIt) {
  start();
  // Ready before the first initialisation: the initialisation keeps it.
  ASSERT_TRUE(invoke("notification", "notification_react_ready").ok);
  ASSERT_TRUE(invoke("notification", "init_notification_panel").ok);
  EXPECT_TRUE(app_lib::notification_service::of(app())->is_react_ready());

  // The page reloads: its listeners are gone, so the next ordinary notification waits.
  ASSERT_TRUE(app().window("notification")->reload().ok());
  ASSERT_TRUE(
      eventually([&] { return !app_lib::notification_service::of(app())->is_react_ready(); }));
  ASSERT_TRUE(invoke("main", "show_notification_native", {{"title", "t"}, {"appName", "a"}}).ok);
  EXPECT_FALSE(visible("notification"));
  EXPECT_TRUE(logged("React component not ready yet, scheduling notification with delay"));

  // A page that never signals: shown anyway after 2 seconds.
  EXPECT_TRUE(eventually_logged(
      "React component still not ready after 2s, showing notification anyway", 5s));
  EXPECT_TRUE(eventually([&] { return visible("notification"); }));
}

TEST_F(NotifyApp, ImmediateKindsDoNotWaitAndCarryOnlyTheirFlags) {
  start();
  listen_to_notifications();
  auto end =
      invoke("main", "show_meeting_end_notification_native", {{"title", "T"}, {"appName", "A"}});
  ASSERT_TRUE(end.ok) << end.error;
  EXPECT_TRUE(visible("notification"));
  ASSERT_TRUE(app_lib::notification_service::of(app())->show_silence_warning(app()).ok());
  ASSERT_TRUE(app_lib::notification_service::of(app())->show_auto_pause_reminder(app()).ok());
  ASSERT_TRUE(eventually([&] { return received("notification").size() == 3; }));
  auto got = received("notification");
  EXPECT_EQ(got[0], (std::pair<std::string, json>{
                        "show-meeting-end-notification-native",
                        {{"title", "T"}, {"appName", "A"}, {"isMeetingEnd", true}}}));
  EXPECT_EQ(got[1], (std::pair<std::string, json>{"show-silence-warning-native",
                                                  {{"isSilenceWarning", true}}}));
  EXPECT_EQ(got[2], (std::pair<std::string, json>{"show-auto-pause-reminder-native",
                                                  {{"isAutoPauseReminder", true}}}));

  // Argument errors are the dispatcher's; nothing is called.
  auto missing = invoke("main", "show_notification_native", {{"title", "x"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("appName"), std::string::npos) << missing.error;
}

TEST_F(NotifyApp, ListenersApplyTheSuppressionRules) {
  start();
  listen_to_notifications();
  ASSERT_TRUE(invoke("notification", "notification_react_ready").ok);

  // Meeting detected while recording: suppressed.
  container_->app_state->recording_state->write()->is_recording = true;
  ASSERT_TRUE(app()
                  .emit("show-mic-notification",
                        {{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}})
                  .ok());
  EXPECT_TRUE(
      eventually_logged("🔕 [EVENT] Recording is active, suppressing notification: "
                        "mic_notification_meeting_detected - Capture this conversation"));
  // Meeting ended while recording (flag false): shown.
  ASSERT_TRUE(
      app().emit("show-meeting-end-notification", {{"wasRecordingDuringSession", false}}).ok());
  EXPECT_TRUE(eventually_logged("✅ [EVENT] Native meeting end notification shown successfully"));
  container_->app_state->recording_state->write()->is_recording = false;

  // Meeting ended without a recording: suppressed; with the flag: shown.
  ASSERT_TRUE(
      app().emit("show-meeting-end-notification", {{"wasRecordingDuringSession", "true"}}).ok());
  EXPECT_TRUE(eventually_logged(
      "🔕 [EVENT] No recording in this session, suppressing meeting end notification: "
      "mic_notification_meeting_ended - mic_notification_finalize_notes"));
  // Meeting detected while not recording: shown with the key as its title.
  ASSERT_TRUE(app()
                  .emit("show-mic-notification",
                        {{"titleKey", "mic_notification_meeting_detected"}, {"appName", "Zoom"}})
                  .ok());
  EXPECT_TRUE(eventually_logged("✅ [EVENT] Native notification shown successfully"));
  // Silence warning: always, whatever the payload.
  ASSERT_TRUE(app().emit("recording-silence-warning", "not json at all").ok());
  EXPECT_TRUE(eventually_logged("✅ [EVENT] Silence warning notification shown successfully"));

  ASSERT_TRUE(eventually([&] { return received("notification").size() == 3; }));
  auto got = received("notification");
  EXPECT_EQ(got[0].first, "show-meeting-end-notification-native");
  EXPECT_EQ(got[0].second["title"], "mic_notification_meeting_ended");
  EXPECT_EQ(got[1], (std::pair<std::string, json>{
                        "show-notification-native",
                        {{"title", "mic_notification_meeting_detected"}, {"appName", "Zoom"}}}));
  EXPECT_EQ(got[2].first, "show-silence-warning-native");
}

TEST_F(NotifyApp, MissingNotificationWindowFailsEveryShowAndTheHide) {
  start();
  app_->controller().user_close("notification");
  ASSERT_TRUE(eventually([&] { return !app().window("notification").has_value(); }));
  auto shown =
      invoke("main", "show_meeting_end_notification_native", {{"title", "T"}, {"appName", "A"}});
  EXPECT_FALSE(shown.ok);
  EXPECT_EQ(shown.error, "Window not found");
  auto closed = invoke("main", "close_notification_panel");
  EXPECT_FALSE(closed.ok);
  EXPECT_EQ(closed.error, "Notification window not found");
  EXPECT_TRUE(invoke("main", "init_notification_panel").ok);
  EXPECT_TRUE(eventually_logged("❌ [NOTIFICATION WINDOWS] Notification window not found"));
}

TEST_F(NotifyApp, PanelIsRefusedWhileBlockedAndTogglesAndExpandsOtherwise) {
  start();
  listen("ask-pellix-panel", "show-ask-pellix-panel");
  listen("ask-pellix-panel", "set-ask-pellix-panel-expanded");

  // Signed out: show, toggle and expand answer null and change nothing.
  for (auto [command, line] : {std::pair{"show_ask_pellix_panel", "refusing to show"},
                               std::pair{"toggle_ask_pellix_panel", "refusing to toggle"}}) {
    auto r = invoke("main", command);
    EXPECT_TRUE(r.ok && r.value.is_null()) << command;
    EXPECT_TRUE(logged(std::string("[PANEL] Features restricted — ") + line + " Ask Pellix panel"))
        << command;
  }
  EXPECT_TRUE(invoke("main", "set_ask_pellix_panel_expanded", {{"expanded", true}}).ok);
  EXPECT_TRUE(logged("[PANEL] Features restricted — refusing to expand Ask Pellix panel"));
  EXPECT_FALSE(visible("ask-pellix-panel"));
  EXPECT_FALSE(app_lib::ask_pellix_panel_service::of(app())->is_expanded());

  // Signed in but restricted by the feature flag: the same.
  sign_in(/*restricted=*/true);
  EXPECT_TRUE(invoke("main", "toggle_ask_pellix_panel").ok);
  EXPECT_FALSE(visible("ask-pellix-panel"));

  // Allowed: toggle shows it collapsed at the bottom right of the monitor of "main".
  sign_in();
  ASSERT_TRUE(invoke("main", "toggle_ask_pellix_panel").ok);
  EXPECT_TRUE(visible("ask-pellix-panel"));
  EXPECT_EQ(position("ask-pellix-panel"), (shell::PhysicalPosition{1848, 928}));
  EXPECT_EQ(size("ask-pellix-panel"), (shell::PhysicalSize{56, 56}));
  EXPECT_EQ(invoke("ask-pellix-panel", "is_ask_pellix_panel_visible").value, true);
  EXPECT_TRUE(eventually([&] { return *app().window("ask-pellix-panel")->is_always_on_top(); }));

  ASSERT_TRUE(invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", true}}).ok);
  EXPECT_EQ(position("ask-pellix-panel"), (shell::PhysicalPosition{1504, 384}));
  EXPECT_EQ(size("ask-pellix-panel"), (shell::PhysicalSize{400, 600}));
  EXPECT_TRUE(app_lib::ask_pellix_panel_service::of(app())->is_expanded());

  // Mistyped argument: rejected before the body, the panel untouched.
  EXPECT_FALSE(
      invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", "no"}}).ok);
  EXPECT_FALSE(invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded").ok);
  EXPECT_EQ(size("ask-pellix-panel"), (shell::PhysicalSize{400, 600}));

  // Close: collapsed (event false), then hidden; the next show starts collapsed.
  ASSERT_TRUE(invoke("ask-pellix-panel", "close_ask_pellix_panel").ok);
  EXPECT_FALSE(visible("ask-pellix-panel"));
  EXPECT_FALSE(app_lib::ask_pellix_panel_service::of(app())->is_expanded());
  EXPECT_EQ(size("ask-pellix-panel"), (shell::PhysicalSize{56, 56}));
  ASSERT_TRUE(eventually([&] { return received("ask-pellix-panel").size() == 3; }));
  auto got = received("ask-pellix-panel");
  EXPECT_EQ(got[0], (std::pair<std::string, json>{"show-ask-pellix-panel", nullptr}));
  EXPECT_EQ(got[1], (std::pair<std::string, json>{"set-ask-pellix-panel-expanded", true}));
  EXPECT_EQ(got[2], (std::pair<std::string, json>{"set-ask-pellix-panel-expanded", false}));

  // Signed out again: collapsing and hiding still work.
  container_->app_state->authenticated->store(false);
  ASSERT_TRUE(app_lib::ask_pellix_panel_service::of(app())->show(app()).ok());
  EXPECT_TRUE(invoke("main", "hide_ask_pellix_panel").ok);
  EXPECT_FALSE(visible("ask-pellix-panel"));
  EXPECT_EQ(app_lib::ask_pellix_panel_service::of(app())->is_expanded(), false);
}

TEST_F(NotifyApp, PanelOpensOnTheMonitorOfMainAndExpandsOnItsOwn) {
  shell::headless::Options two;
  two.monitors = {shell::Monitor{"LEFT", {0, 0}, {1920, 1080}, 1.0},
                  shell::Monitor{"RIGHT", {1920, 0}, {2560, 1440}, 1.5}};
  start(two);
  sign_in();
  ASSERT_TRUE(app().window("main")->set_position(shell::PhysicalPosition{2000, 100}).ok());
  ASSERT_TRUE(invoke("main", "show_ask_pellix_panel").ok);
  // (2914.67, 808) logical on the scale-1.5 monitor; the headless window scales by its own factor.
  auto panel = app().window("ask-pellix-panel");
  double s = *panel->scale_factor();
  auto at = position("ask-pellix-panel");
  EXPECT_NEAR(at.x / s, 1920 / 1.5 + 2560 / 1.5 - 56 - 16, 1.0);
  EXPECT_NEAR(at.y / s, 808, 1.0);
  // Expanding keeps the panel on the monitor it is on now.
  ASSERT_TRUE(invoke("ask-pellix-panel", "set_ask_pellix_panel_expanded", {{"expanded", true}}).ok);
  at = position("ask-pellix-panel");
  EXPECT_NEAR(at.x / s, 1920 / 1.5 + 2560 / 1.5 - 400 - 16, 1.0);
  EXPECT_NEAR(at.y / s, 264, 1.0);
}

TEST_F(NotifyApp, ChatTransferIsRelayedOnceAndABadDirectionIsRefusedAndLogged) {
  start();
  listen("main", "panel-to-main-transfer-ready");
  listen("main", "navigate-to-ask-pellix");
  listen("ask-pellix-panel", "main-to-panel-transfer-ready");

  const std::string first = R"({"chatId":"c1"})", second = R"({"chatId":"c2","x":"</script>"})";
  ASSERT_TRUE(invoke("ask-pellix-panel", "store_chat_transfer",
                     {{"direction", "panel-to-main"}, {"payload", first}})
                  .ok);
  ASSERT_TRUE(invoke("ask-pellix-panel", "store_chat_transfer",
                     {{"direction", "panel-to-main"}, {"payload", second}})
                  .ok);
  auto taken = invoke("main", "get_pending_chat_transfer", {{"direction", "panel-to-main"}});
  ASSERT_TRUE(taken.ok);
  EXPECT_EQ(taken.value, second);
  EXPECT_EQ(invoke("main", "get_pending_chat_transfer", {{"direction", "panel-to-main"}}).value,
            nullptr);
  EXPECT_EQ(invoke("main", "get_pending_chat_transfer", {{"direction", "never-stored"}}).value,
            nullptr);

  ASSERT_TRUE(eventually([&] { return received("main").size() == 4; }));
  auto got = received("main");
  EXPECT_EQ(got[0], (std::pair<std::string, json>{"panel-to-main-transfer-ready", first}));
  EXPECT_EQ(got[1], (std::pair<std::string, json>{"navigate-to-ask-pellix", nullptr}));
  EXPECT_EQ(got[2].second, second);
  EXPECT_EQ(got[3].first, "navigate-to-ask-pellix");

  // The other way: no navigation; a different case is not "panel-to-main".
  ASSERT_TRUE(
      invoke("main", "store_chat_transfer", {{"direction", "main-to-panel"}, {"payload", ""}}).ok);
  ASSERT_TRUE(eventually([&] { return received("ask-pellix-panel").size() == 1; }));
  EXPECT_EQ(received("ask-pellix-panel")[0],
            (std::pair<std::string, json>{"main-to-panel-transfer-ready", ""}));

  // A direction with a space: stored, the emission refused and logged, answered null.
  auto bad =
      invoke("main", "store_chat_transfer", {{"direction", "panel to main"}, {"payload", first}});
  ASSERT_TRUE(bad.ok);
  EXPECT_TRUE(bad.value.is_null());
  EXPECT_TRUE(
      logged("[CHAT TRANSFER] Failed to emit panel to main-transfer-ready: invalid event name"));
  EXPECT_EQ(invoke("main", "get_pending_chat_transfer", {{"direction", "panel to main"}}).value,
            first);
  ASSERT_TRUE(
      invoke("main", "store_chat_transfer", {{"direction", "Panel-to-main"}, {"payload", first}})
          .ok);
  // Events reach the pages in the order they were emitted: once a later transfer has reached
  // the panel, anything the last call emitted towards "main" has arrived.
  ASSERT_TRUE(
      invoke("main", "store_chat_transfer", {{"direction", "main-to-panel"}, {"payload", ""}}).ok);
  ASSERT_TRUE(eventually([&] { return received("ask-pellix-panel").size() == 2; }));
  EXPECT_EQ(received("main").size(), 4u) << "no navigation for another case";
  EXPECT_FALSE(invoke("main", "store_chat_transfer", {{"direction", "panel-to-main"}}).ok);
}

TEST_F(NotifyApp, LockDownHidesThePanelAndTheNotificationWindow) {
  start();
  sign_in();
  ASSERT_TRUE(invoke("main", "show_ask_pellix_panel").ok);
  ASSERT_TRUE(
      invoke("main", "show_meeting_end_notification_native", {{"title", "T"}, {"appName", "A"}})
          .ok);
  ASSERT_TRUE(visible("ask-pellix-panel") && visible("notification"));
  app_lib::settings::apply_version_restrictions(app_lib::version_check_hooks(app()));
  EXPECT_FALSE(visible("ask-pellix-panel"));
  EXPECT_FALSE(visible("notification"));
  EXPECT_FALSE(logged("hide_ask_panel: not available"));
  EXPECT_FALSE(logged("hide_notification_window: not available"));
}

}  // namespace
