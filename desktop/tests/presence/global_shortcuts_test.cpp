// The global shortcuts: the handler's dispatch, the set-up with a refused key, the J action and
// the K flow's window states against a scripted model of the windows.
#include "setup/global_shortcuts.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "presence_fixture.h"
#include "services/app_state.h"
#include "services/screenshot_service.h"
#include "testing/eventually.h"

namespace presence_test {
namespace {

namespace gs = app_lib::global_shortcuts;
using shell::plugins::ShortcutState;
using namespace std::chrono_literals;

// The windows as a little state machine; every operation is recorded.
class ModelWindows : public gs::ShortcutWindows {
 public:
  // These flags are the state that tests set before a flow and check after it. By default nothing
  // is blocked, "main" is visible and the panel is hidden.
  bool blocked = false;
  bool main_exists = true;
  bool main_shown = true;
  bool main_hide_fails = false;
  bool panel_shown = false;
  bool expanded = false;
  bool visibility_query_fails = false;
  // Only calls that are meant to change a window are recorded. Queries leave no entry, so a test
  // can compare the whole list with the exact order of the changes.
  std::vector<std::string> ops;

  bool panel_blocked() override { return blocked; }
  base::Result<bool, std::string> panel_visible() override {
    if (visibility_query_fails) return base::Err(std::string("no answer"));
    return panel_shown;
  }
  bool panel_expanded() override { return expanded; }
  // Showing the panel also collapses it, so a flow that wants it expanded has to expand it after
  // showing it. While blocked, the call is recorded and succeeds but changes nothing.
  base::Status<std::string> show_panel() override {
    ops.push_back("show panel");
    if (!blocked) panel_shown = true, expanded = false;
    return base::ok();
  }
  base::Status<std::string> hide_panel() override {
    ops.push_back("hide panel");
    panel_shown = false;
    return base::ok();
  }
  base::Status<std::string> expand_panel() override {
    ops.push_back("expand panel");
    if (!blocked) expanded = true;
    return base::ok();
  }
  // Hiding works even while blocked; only showing is held back.
  base::Status<std::string> toggle_panel() override {
    ops.push_back("toggle panel");
    if (panel_shown) {
      panel_shown = false;
    } else if (!blocked) {
      panel_shown = true;
      expanded = false;
    }
    return base::ok();
  }
  // An empty answer means that there is no window "main", which is different from one that is
  // hidden.
  std::optional<bool> main_visible() override {
    if (!main_exists) return std::nullopt;
    return main_shown;
  }
  // With main_hide_fails set, the call is recorded but the window stays visible. A flow can notice
  // this only by asking for the visibility again.
  void hide_main() override {
    ops.push_back("hide main");
    if (!main_hide_fails) main_shown = false;
  }
  void show_and_focus_main() override {
    ops.push_back("show and focus main");
    main_shown = true;
  }
};

class ShortcutFlowTest : public LoggedTest {
 protected:
  // Builds the three hooks of the K flow around a scripted capture. They point into this fixture,
  // so they must not outlive the test.
  gs::CaptureHandoff handoff(std::function<app_lib::screenshot_service::CaptureOutcome()> capture) {
    gs::CaptureHandoff h;
    // There are two levels of failure. The outer result fails when the capture could not be run at
    // all; the outcome inside it holds a path, nothing for a cancelled capture, or the capture's
    // own error.
    h.run_capture =
        [this,
         capture]() -> base::Result<app_lib::screenshot_service::CaptureOutcome, std::string> {
      // Recorded in the same list as the window operations, so tests can see what happened before
      // and after the capture.
      windows_.ops.push_back("capture");
      return capture();
    };
    h.set_pending_screenshot = [this](std::string path) { pending_ = std::move(path); };
    h.emit_screenshot_ready = [this](const std::string& path) -> base::Status<std::string> {
      events_.push_back(path);
      return base::ok();
    };
    return h;
  }
  static app_lib::screenshot_service::CaptureOutcome cancelled() {
    return std::optional<std::string>();
  }

  ModelWindows windows_;
  std::optional<std::string> pending_;
  std::vector<std::string> events_;
};

using Ops = std::vector<std::string>;

TEST_F(ShortcutFlowTest, JTogglesThePanelAndHidesMainOnlyWhenShowing) {
  windows_.blocked = true;
  gs::toggle_panel_shortcut(windows_);
  EXPECT_TRUE(windows_.ops.empty());
  EXPECT_TRUE(logged(
      "[INFO] [SHORTCUTS] Ask panel is blocked (signed out or restricted) - ignoring toggle"));

  windows_.blocked = false;
  gs::toggle_panel_shortcut(windows_);
  // "main" is hidden before the panel is toggled, and only because the panel was hidden and is
  // about to be shown.
  EXPECT_EQ(windows_.ops, (Ops{"hide main", "toggle panel"}));
  EXPECT_TRUE(windows_.panel_shown);
  EXPECT_FALSE(windows_.expanded);
  EXPECT_TRUE(logged("[SHORTCUTS] Hiding main window"));

  windows_.ops.clear();
  windows_.main_shown = true;
  gs::toggle_panel_shortcut(windows_);
  EXPECT_EQ(windows_.ops, (Ops{"toggle panel"}));  // hiding the panel leaves "main" alone
  EXPECT_FALSE(windows_.panel_shown);
  EXPECT_TRUE(windows_.main_shown);

  // A visibility that cannot be read counts as hidden.
  windows_.ops.clear();
  // The panel is hidden again at this point. The failed query does not stop the action: it takes
  // the showing path and hides "main" first.
  windows_.visibility_query_fails = true;
  gs::toggle_panel_shortcut(windows_);
  EXPECT_EQ(windows_.ops, (Ops{"hide main", "toggle panel"}));
}

TEST_F(ShortcutFlowTest, KCancelledPutsBackWhatItChanged) {
  // "main" visible, panel hidden.
  gs::screenshot_shortcut(windows_, handoff([&] {
                            // These checks run in the middle of the flow, at the moment of the
                            // capture: "main" must be out of the picture and the panel already
                            // open.
                            EXPECT_FALSE(windows_.main_shown);
                            EXPECT_TRUE(windows_.panel_shown && windows_.expanded);
                            return cancelled();
                          }));
  // After the cancel the changes are undone in reverse: the panel that the flow opened is hidden
  // first, then "main" comes back.
  EXPECT_EQ(windows_.ops, (Ops{"hide main", "show panel", "expand panel", "capture", "hide panel",
                               "show and focus main"}));
  EXPECT_TRUE(windows_.main_shown);
  EXPECT_FALSE(windows_.panel_shown);
  EXPECT_TRUE(logged("[SHORTCUTS] Screenshot cancelled by user"));
  EXPECT_TRUE(logged("[SHORTCUTS] Restoring main window after aborted capture"));
  EXPECT_FALSE(pending_);
  EXPECT_TRUE(events_.empty());

  // "main" hidden, panel visible but collapsed: expanded before, and it stays so.
  windows_ = ModelWindows{};
  windows_.main_shown = false;
  windows_.panel_shown = true;
  gs::screenshot_shortcut(windows_, handoff(cancelled));
  // The flow neither hid "main" nor opened the panel, so there is nothing to put back.
  EXPECT_EQ(windows_.ops, (Ops{"expand panel", "capture"}));
  EXPECT_TRUE(windows_.panel_shown && windows_.expanded);
  EXPECT_FALSE(windows_.main_shown);
}

TEST_F(ShortcutFlowTest, KSavedHandsThePathToThePanel) {
  windows_.main_shown = false;
  windows_.panel_shown = true;
  windows_.expanded = true;
  gs::screenshot_shortcut(windows_, handoff([] {
                            return app_lib::screenshot_service::CaptureOutcome(
                                std::optional<std::string>("/d/screenshot_1.png"));
                          }));
  // Nothing has to change before the capture. The delivery expands the panel even though it is
  // expanded already.
  EXPECT_EQ(windows_.ops, (Ops{"capture", "expand panel"}));
  EXPECT_EQ(pending_, "/d/screenshot_1.png");
  EXPECT_EQ(events_, (Ops{"/d/screenshot_1.png"}));
  EXPECT_TRUE(logged("[SHORTCUTS] Screenshot saved to: /d/screenshot_1.png"));

  // "main" reports itself visible but will not hide: the panel is not opened before the
  // capture; the delivery shows and expands it, and "main" is not restored.
  windows_ = ModelWindows{};
  // The panel starts hidden here. Because "main" is still visible after the attempt to hide it,
  // "show panel" comes after "capture" and not before it.
  windows_.main_hide_fails = true;
  // Emptied so that the path checked below can only come from this second run.
  pending_.reset();
  gs::screenshot_shortcut(
      windows_, handoff([] {
        return app_lib::screenshot_service::CaptureOutcome(std::optional<std::string>("/d/2.png"));
      }));
  EXPECT_EQ(windows_.ops, (Ops{"hide main", "capture", "show panel", "expand panel"}));
  EXPECT_EQ(pending_, "/d/2.png");
}

TEST_F(ShortcutFlowTest, SignOutDuringTheCaptureDiscardsThePicture) {
  TempDir dir;
  const fs::path picture = dir.path() / "screenshot_x.png";
  // Stands for a picture that is already waiting. Discarding the new one must not overwrite or
  // clear it.
  pending_ = "earlier";
  gs::screenshot_shortcut(windows_, handoff([&] {
                            // The file really exists, so the check below proves that the flow
                            // deleted it and did not merely forget its path.
                            write_file(picture, kPng);
                            windows_.blocked = true;  // the user signs out while selecting
                            return app_lib::screenshot_service::CaptureOutcome(
                                std::optional<std::string>(picture.string()));
                          }));
  EXPECT_FALSE(fs::exists(picture));
  EXPECT_EQ(pending_, "earlier");
  EXPECT_TRUE(events_.empty());
  // After the capture there is no second "expand panel". The flow puts the windows back just as it
  // does after a cancel.
  EXPECT_EQ(windows_.ops, (Ops{"hide main", "show panel", "expand panel", "capture", "hide panel",
                               "show and focus main"}));
  EXPECT_TRUE(logged(
      "[SHORTCUTS] Panel restricted at delivery time \u2014 discarding screenshot and bailing"));
}

TEST_F(ShortcutFlowTest, BlockedFailedAndBrokenCaptures) {
  windows_.blocked = true;
  gs::screenshot_shortcut(windows_, handoff(cancelled));
  // Not even "capture" is recorded: the block is checked before anything else happens.
  EXPECT_TRUE(windows_.ops.empty());
  EXPECT_TRUE(
      logged("[SHORTCUTS] Ask panel is blocked (signed out or restricted) - ignoring capture"));

  // The capture ran and reported an error itself, which is the inner level of the result. The
  // windows return to their earlier state.
  windows_ = ModelWindows{};
  gs::screenshot_shortcut(windows_, handoff([] {
                            return app_lib::screenshot_service::CaptureOutcome(
                                base::Err(std::string("Capture tool maim crashed (signal 6)")));
                          }));
  EXPECT_TRUE(logged(
      "[ERROR] [SHORTCUTS] Screenshot capture failed: Capture tool maim crashed (signal 6)"));
  EXPECT_TRUE(windows_.main_shown);
  EXPECT_FALSE(windows_.panel_shown);

  windows_ = ModelWindows{};
  auto h = handoff(cancelled);
  // Replaces the recording hook to fail at the outer level, where the capture never ran. The log
  // text differs, but the windows are put back in the same way.
  h.run_capture = []() -> base::Result<app_lib::screenshot_service::CaptureOutcome, std::string> {
    return base::Err(std::string("the blocking pool has shut down"));
  };
  gs::screenshot_shortcut(windows_, h);
  EXPECT_TRUE(
      logged("[ERROR] [SHORTCUTS] Blocking task panicked: the blocking pool has shut down"));
  EXPECT_TRUE(windows_.main_shown);
  EXPECT_FALSE(windows_.panel_shown);
}

TEST(ShortcutDispatchTest, OnePressOneActionRepeatsAndReleasesStartNothing) {
  int j = 0;
  int k = 0;
  // Time moves only through advance(), so the test neither sleeps nor depends on the speed of the
  // machine.
  auto clock = std::make_shared<base::ManualClock>();
  gs::ShortcutDispatch dispatch([&] { ++j; }, [&] { ++k; }, clock);
  const auto J = gs::ShortcutDispatch::j();
  const auto K = gs::ShortcutDispatch::k();
  dispatch(J, ShortcutState::released);
  EXPECT_EQ(j, 0);
  dispatch(J, ShortcutState::pressed);
  // 40 steps of 40 ms make 1600 ms, more than the 1500 ms after which K counts as pressed anew
  // below. J still fires once, so each repeat has to renew the window; measuring from the first
  // press would start a second action.
  for (int i = 0; i < 40; ++i) {  // auto-repeat while held, for longer than the window
    clock->advance(40ms);
    dispatch(J, ShortcutState::pressed);
  }
  EXPECT_EQ(j, 1);
  dispatch(J, ShortcutState::released);
  // No time has passed since the release, so it is the release itself that makes this press count.
  dispatch(J, ShortcutState::pressed);
  EXPECT_EQ(j, 2);
  dispatch(K, ShortcutState::pressed);
  EXPECT_EQ(k, 1);
  // A shortcut that is neither J nor K starts nothing: the sum stays 2 + 1 = 3.
  dispatch(*shell::plugins::Shortcut::parse("CmdOrCtrl+Shift+L"), ShortcutState::pressed);
  EXPECT_EQ(j + k, 3);
  // A release that never came does not lock the shortcut for good.
  clock->advance(1500ms);
  dispatch(K, ShortcutState::pressed);
  EXPECT_EQ(k, 2);
}

class ShortcutSetupTest : public LoggedTest {};

TEST_F(ShortcutSetupTest, ARefusedKeyIsAWarningAndTheOtherStillWorks) {
  TempDir dir;
  PresenceApp app(dir.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  auto shortcuts = std::make_shared<shell::plugins::HeadlessShortcuts>();
  // K is taken before the set-up runs, so registering it is refused while J is still free.
  shortcuts->take_by_other_program(gs::ShortcutDispatch::k());
  std::atomic<int> toggles{0};
  // Counts toggles instead of changing the model. The counter is atomic because the action may run
  // on another thread than the test.
  struct CountingWindows : ModelWindows {
    std::atomic<int>* toggles;
    base::Status<std::string> toggle_panel() override {
      ++*toggles;
      return base::ok();
    }
  };
  auto counting = std::make_shared<CountingWindows>();
  counting->toggles = &toggles;
  // The first function supplies the plug-in and the second builds the actions, so the test can put
  // its own objects in both places.
  auto setup = gs::setup_global_shortcuts(
      app.handle(), [&] { return shortcuts; },
      [&](const shell::AppHandle&) {
        // The hand-off stays empty. That is enough here because K is refused and its action never
        // runs.
        return gs::ShortcutActions{counting, {}};
      });
  ASSERT_TRUE(setup.ok());
  EXPECT_TRUE(logged("[INFO] [SHORTCUTS] Registering global shortcuts"));
  EXPECT_TRUE(logged("[INFO] [SHORTCUTS] Registered Ctrl/Cmd+Shift+J (toggle panel)"));
  EXPECT_TRUE(
      logged("[WARN] [SHORTCUTS] Could not register Ctrl/Cmd+Shift+K (screenshot capture) - likely "
             "already bound by another application: "))
      << log_text();
  EXPECT_TRUE(logged("[INFO] [SHORTCUTS] Global shortcut registration complete"));
  // The set-up leaves the plug-in in the application's state, and it is the same object that the
  // test supplied.
  EXPECT_EQ(app.handle().try_state<shell::plugins::GlobalShortcuts>(), shortcuts);

  // Firing reports only that the key is registered. The action may follow later, so the test waits
  // for the counter before comparing it.
  ASSERT_TRUE(shortcuts->fire(gs::ShortcutDispatch::j(), ShortcutState::pressed));
  (void)pellix_test::eventually([&] { return toggles.load() != 0; });
  EXPECT_EQ(toggles.load(), 1);
  // A refused key has no registration, so firing it reaches no handler.
  EXPECT_FALSE(shortcuts->fire(gs::ShortcutDispatch::k(), ShortcutState::pressed));

  // The plug-in is added once: a second set-up fails.
  auto again = gs::setup_global_shortcuts(
      app.handle(), [] { return std::make_shared<shell::plugins::HeadlessShortcuts>(); },
      [&](const shell::AppHandle&) {
        return gs::ShortcutActions{counting, {}};
      });
  EXPECT_FALSE(again.ok());
}

}  // namespace
}  // namespace presence_test

// The program's actions over the window-services interface and the window "main".
#include "setup/shortcut_windows.h"
#include "support/fake_window_services.h"

namespace presence_test {
namespace {

TEST_F(ShortcutSetupTest, TheProgramsActionsReachThePanelThroughTheWindowServices) {
  TempDir dir;
  PresenceApp app(dir.path());
  ASSERT_TRUE(app.app->ok()) << app.app->error();
  auto services = std::make_shared<pellix_test::FakeWindowServices>();
  std::vector<std::string> calls;
  // Ties the fake's answers together: showing and hiding set the flag that the next visibility
  // query reads, so the second J finds the panel visible and hides it.
  bool shown = false;
  services->on_is_ask_panel_visible = [&]() -> base::Result<bool, std::string> { return shown; };
  services->on_show_ask_panel = [&]() -> base::Status<std::string> {
    calls.push_back("show");
    shown = true;
    return base::ok();
  };
  services->on_hide_ask_panel = [&]() -> base::Status<std::string> {
    calls.push_back("hide");
    shown = false;
    return base::ok();
  };
  services->on_set_ask_panel_expanded = [&](bool e) -> base::Status<std::string> {
    calls.push_back(e ? "expand" : "collapse");
    return base::ok();
  };
  auto actions = gs::make_shortcut_actions(app.handle(), services);
  // Signed out (the Container's flags as at start): blocked, nothing reaches the panel.
  EXPECT_TRUE(actions.windows->panel_blocked());
  gs::toggle_panel_shortcut(*actions.windows);
  EXPECT_TRUE(calls.empty());

  // Opens the panel for use: signed in and not restricted. The same actions object sees the change
  // at its next query.
  app.container->app_state->authenticated->store(true);
  app.container->app_state->ask_pellix_panel_restricted->store(false);
  ASSERT_FALSE(actions.windows->panel_blocked());
  EXPECT_EQ(actions.windows->main_visible(), true);
  gs::toggle_panel_shortcut(*actions.windows);
  EXPECT_EQ(calls, (std::vector<std::string>{"show"}));
  EXPECT_EQ(actions.windows->main_visible(), false) << "J hid main as it showed the panel";
  gs::toggle_panel_shortcut(*actions.windows);
  // The second J only hides the panel. "main" stays hidden, since J does not bring it back.
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "hide"}));

  // The hand-off fills the application's pending slot and emits "screenshot-ready".
  std::optional<nlohmann::json> ready;
  // The listener may run on another thread, so each access to ready holds this lock.
  std::mutex m;
  auto id = app.handle().listen("screenshot-ready", [&](const nlohmann::json& p) {
    std::lock_guard lock(m);
    ready = p;
  });
  ASSERT_TRUE(id.ok());
  const fs::path picture =
      app_lib::screenshot_service::screenshots_dir(app.handle()) / "screenshot_a.png";
  // The file has to exist inside the screenshots folder, because the command at the end hands on
  // only such paths.
  write_file(picture, kPng);
  gs::deliver_screenshot_to_panel(*actions.windows, actions.handoff, picture.string(), false,
                                  false);
  // The second J left the panel hidden, so the delivery shows it first and then expands it.
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "hide", "show", "expand"}));
  (void)pellix_test::eventually([&] {
    std::lock_guard lock(m);
    return ready.has_value();
  });
  {
    std::lock_guard lock(m);
    EXPECT_EQ(ready, nlohmann::json(picture.string()));
  }
  // The page's command reads the slot that the hand-off filled, so a page that missed the event
  // can still fetch the picture.
  EXPECT_EQ(app.invoke("get_pending_screenshot").value, nlohmann::json(picture.string()));
}

}  // namespace
}  // namespace presence_test
