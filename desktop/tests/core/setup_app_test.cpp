/*
 * Checks the order of the set-up steps, their log lines and which failures end the set-up. The
 * steps are passed in as callbacks, so a Recorder can supply ones that only note their name and
 * fail on request. The fixture starts a headless app and sends the log into a string stream;
 * run_setup then runs setup_app on the UI thread, and the tests compare the recorded calls, the
 * returned status and the log text.
 */
#include "setup/setup_app.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <mutex>
#include <sstream>

#include "base/log.h"
#include "support/headless_app.h"

namespace {

using app_lib::AppError;
using app_lib::SetupSteps;

// Records which steps ran, in order; a step named in `fail` fails.
struct Recorder {
  // Guards calls, because the locale lookup is expected to run on another thread than the rest of
  // the steps.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Looked at by init_windows, build_tray and shortcuts; with another name, or left empty, no step
  // fails.
  std::string fail;
  // Three different locales show who had the last word: en-US before any step, da-DK after
  // init_translations, sv-SE after a successful lookup is passed to set_locale.
  std::string locale = "en-US";
  bool locale_fails = false;

  void note(const std::string& step) {
    std::lock_guard lock(mutex);
    calls.push_back(step);
  }

  // The callbacks capture this, so the Recorder must outlive the steps made from it.
  SetupSteps steps() {
    SetupSteps s;
    s.init_translations = [this] {
      note("init_translations");
      locale = "da-DK";
    };
    s.effective_locale =
        [this](const shell::AppHandle& app) -> base::Result<std::string, std::string> {
      // The thread is written into the step's name, so a lookup on the UI thread also breaks the
      // comparison of the expected order.
      note(app.is_ui_thread() ? "effective_locale:ui" : "effective_locale");
      if (locale_fails) return base::Err(std::string("store unreadable"));
      return std::string("sv-SE");
    };
    s.set_locale = [this](const std::string& l) {
      note("set_locale:" + l);
      locale = l;
    };
    s.current_locale = [this] { return locale; };
    s.register_deep_link_listener = [this](const shell::AppHandle&) { note("deep_link"); };
    s.init_windows = [this](const shell::AppHandle&) -> base::Status<AppError> {
      note("init_windows");
      if (fail == "init_windows") return base::Err(AppError::window("no main"));
      return base::ok();
    };
    s.resolve_api_urls = [this](const shell::AppHandle&) { note("resolve_api_urls"); };
    s.build_tray = [this](const shell::AppHandle&) -> base::Status<AppError> {
      note("build_tray");
      if (fail == "build_tray") return base::Err(AppError::image("bad icon"));
      return base::ok();
    };
    s.register_tray_menu_handler = [this](const shell::AppHandle&) { note("tray_menu"); };
    s.verify_autostart = [this](const shell::AppHandle&) { note("verify_autostart"); };
    s.check_on_startup = [this](const shell::AppHandle&) { note("check_on_startup"); };
    s.setup_notification_listeners = [this](const shell::AppHandle&) { note("notifications"); };
    s.setup_global_shortcuts = [this](const shell::AppHandle&) -> base::Status<std::string> {
      note("shortcuts");
      if (fail == "shortcuts") return base::Err(std::string("cannot add the plug-in"));
      return base::ok();
    };
    return s;
  }
};

class SetupAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
    // The sink keeps a reference to log_ and does not copy it, so it must be gone before the
    // fixture is destroyed; TearDown shuts the log down for that reason.
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    app_ = std::make_unique<pellix_test::HeadlessApp>(pellix_test::four_window_context(),
                                                      [](shell::Builder&) {});
    ASSERT_TRUE(app_->ok()) << app_->error();
  }
  void TearDown() override { base::log::shutdown(); }

  // Two results are nested here: the outer one says whether the call reached the UI thread, the
  // inner one is what setup_app returned. Only the inner one goes back to the test.
  base::Status<std::string> run_setup(Recorder& r) {
    auto steps = r.steps();
    auto result =
        app_->handle().run_on_ui([&] { return app_lib::setup_app(app_->handle(), steps); });
    EXPECT_TRUE(result.ok());
    return std::move(result).value();
  }
  std::string log() {
    // Messages may still be waiting in the logger, so they are flushed before the stream is read.
    base::log::flush();
    return log_.str();
  }

  std::ostringstream log_;
  std::unique_ptr<pellix_test::HeadlessApp> app_;
};

TEST_F(SetupAppTest, StepsRunInOrderWithTheirLogLines) {
  Recorder r;
  ASSERT_TRUE(run_setup(r).ok());
  // Comparing the whole vector catches a missing, repeated or extra step as well as a wrong order.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "init_translations", "effective_locale", "set_locale:sv-SE", "deep_link",
                         "init_windows", "resolve_api_urls", "build_tray", "tray_menu",
                         "verify_autostart", "check_on_startup", "notifications", "shortcuts"}));
  std::string text = log();
  // Gives the position of a line in the captured text, so that a smaller number means logged
  // earlier.
  auto at = [&](const char* line) { return text.find(line); };
  ASSERT_NE(at("[INFO] Application setup starting"), std::string::npos) << text;
  EXPECT_LT(at("Application setup starting"), at("Loaded effective locale: sv-SE"));
  EXPECT_LT(at("Loaded effective locale: sv-SE"),
            at("Locale system initialized with locale: sv-SE"));
  EXPECT_NE(at("[app_lib::setup::app_builder][INFO] Application setup complete"),
            std::string::npos);
}

TEST_F(SetupAppTest, LocaleFailureKeepsTheSystemLocaleAndGoesOn) {
  Recorder r;
  r.locale_fails = true;
  ASSERT_TRUE(run_setup(r).ok());
  std::string text = log();
  EXPECT_NE(text.find("[WARN] Failed to load effective locale, using system default: "
                      "store unreadable"),
            std::string::npos)
      << text;
  // The failed lookup gave nothing to set, so the locale is still the da-DK that init_translations
  // chose.
  EXPECT_NE(text.find("Locale system initialized with locale: da-DK"), std::string::npos);
  EXPECT_NE(text.find("Application setup complete"), std::string::npos);
}

TEST_F(SetupAppTest, WindowsTrayAndShortcutFailuresEndSetUp) {
  struct Case {
    const char* fail;
    const char* error;
    const char* last_step;
  } cases[] = {
      {"init_windows", "Window management error: no main", "init_windows"},
      {"build_tray", "Image processing error: bad icon", "build_tray"},
      {"shortcuts", "cannot add the plug-in", "shortcuts"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.fail = c.fail;
    auto result = run_setup(r);
    // Fatal, because error() below may be read only from a failed result.
    ASSERT_FALSE(result.ok()) << c.fail;
    // The first two steps return an AppError and its display text with the prefix comes out; the
    // shortcuts step returns a plain string, which is passed on as it is.
    EXPECT_EQ(result.error(), c.error);
    // The failing step notes itself before it fails, so finding it last shows that no later step
    // ran.
    EXPECT_EQ(r.calls.back(), c.last_step);
  }
  // The stream collects the log of all three runs, so one search after the loop covers them
  // together.
  EXPECT_EQ(log().find("Application setup complete"), std::string::npos);
}

TEST_F(SetupAppTest, EffectiveLocaleIsNotLookedUpOnTheUiThread) {
  Recorder r;
  ASSERT_TRUE(run_setup(r).ok());
  // run_setup calls setup_app on the UI thread, so the untagged name can appear only if the lookup
  // was moved to another thread. The search compares whole entries, and "effective_locale:ui" does
  // not match.
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "effective_locale"), r.calls.end());
}

}  // namespace
