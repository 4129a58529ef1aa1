/*
 * Runs the minimum-version check against a loopback HTTP server and verifies the answer, the order
 * of the lock-down steps, the deferral during a recording and the effect on the start-up update
 * check. In the fixture tests a request goes from the code under test to Backend, and the reaction
 * comes back through hooks that append to calls_, through flags in the container's app state and
 * through log text caught in a string stream. SetUp must wire these before a check runs, and a
 * test changes the backend, hooks or flags before it calls the check. The last two tests do
 * without the fixture: one goes through the command dispatcher, the other records the steps of a
 * restart.
 */
#include "commands/version_check.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "services/app_state.h"
#include "services/mic_monitor_service.h"
#include "services/updater/updater.h"
#include "support/dispatcher_app.h"
#include "support/fake_window_services.h"
#include "testing/loopback_server.h"
#include "testing/temp_dir.h"
#include "utils/api_urls.h"

namespace {

using namespace app_lib;
using nlohmann::json;
using pellix_test::LoopbackServer;

// A monitor that is monitoring, in the middle of a recorded meeting, without a loop of its own:
// what the lock-down's stop-in-place hook changes.
std::shared_ptr<MicMonitorService> monitoring_service() {
  MicMonitorEnvironment env;
  env.loop_lane = std::make_shared<std::mutex>();
  auto service = std::make_shared<MicMonitorService>(shell::AppHandle(nullptr), nullptr, env);
  // All three flags start as true so that a test can see the stop clear them; a flag that the stop
  // missed would still read true afterwards.
  service->shared().is_monitoring->store(true);
  service->shared().notification_shown->store(true);
  service->shared().was_recording_during_session->store(true);
  return service;
}

// The back end: answers the version endpoint with what the test sets; while held, a request
// waits unanswered until the hold ends.
struct Backend : LoopbackServer {
  // Status and body belong together: answer() sets both under body_mutex and the handler reads
  // both under it, so a response can't mix the status of one answer with the body of another.
  std::atomic<int> status{200};
  std::string body = R"({"supported": true, "min_version": "1.0.0"})";
  std::mutex body_mutex;
  std::condition_variable released;
  bool held = false;

  Backend() {
    server().Get("/api/version/check/", [this](const httplib::Request&, httplib::Response& res) {
      // Waiting gives the mutex up, so hold() and answer() can still take it while a request is
      // parked here. The predicate is tested first, so without a hold the handler goes straight
      // on.
      std::unique_lock lock(body_mutex);
      released.wait(lock, [&] { return !held; });
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // Stops the server before the members its handler reads go away.
  ~Backend() {
    // A handler parked in the wait can return only after the hold ends, so the hold is lifted
    // before the server is stopped.
    hold(false);
    stop();
  }
  void hold(bool on) {
    {
      // The flag changes under the lock so that a handler between testing it and going to sleep
      // can't miss the wake-up. The block ends before notify_all, so a woken handler does not find
      // the mutex still taken by this call.
      std::lock_guard lock(body_mutex);
      held = on;
    }
    released.notify_all();
  }
  void answer(int code, std::string text) {
    std::lock_guard lock(body_mutex);
    status = code;
    body = std::move(text);
  }
};

class VersionCheckTest : public ::testing::Test {
 protected:
  // One minimum-version check over this fixture's hooks, as the start-up check runs it.
  settings::CheckMinVersion check() {
    // The lambda reads hooks_ when it runs, not when it is made, so it must not outlive the
    // fixture.
    return [this] { return settings::check_min_version(hooks_); };
  }
  void SetUp() override {
    // The sink writes into log_ by reference, so log_ has to live as long as logging can reach the
    // sink.
    log_sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    base::log::add_sink(log_sink_);
    container_ = Container::create(platform::HttpClient::create_default());
    monitor_ = monitoring_service();
    *container_->app_state->mic_monitor->write() = monitor_;

    // The container and the base URL are looked up at call time, which lets a test swap the whole
    // hook, as NoContainer does.
    hooks_.container = [this] { return container_; };
    hooks_.api_base_url = [this] { return backend_.base_url(); };
    hooks_.package_version = "1.1.0";
    hooks_.emit = [this](const std::string& event, const json& payload) {
      // dump() keeps the JSON quotes, so a string payload 2.0.0 is recorded as: emit
      // version-unsupported "2.0.0". The expected entries therefore carry escaped quotes.
      calls_.push_back("emit " + event + " " + payload.dump());
      return base::Status<std::string>();
    };
    auto windows = std::make_shared<pellix_test::FakeWindowServices>();
    hooks_.windows = windows;
    // Fails on every call, so each lock-down in these tests also shows that an error in its first
    // step is survived.
    windows->on_hide_ask_panel = [this] {
      calls_.push_back("hide ask panel");
      return base::Status<std::string>(base::Err(std::string("panel gone")));
    };
    windows->on_hide_notification_window = [this] {
      calls_.push_back("hide notification window");
      return base::Status<std::string>();
    };
    // Records the step and then runs the real stop on the service, so the tests can check the
    // monitor's own flags and log lines as well as the order.
    hooks_.stop_monitoring_in_place = [this](MicMonitorService& service) {
      calls_.push_back("stop monitoring");
      return service.stop_quietly();
    };
    windows->on_update_tray_menu = [this] {
      calls_.push_back("update tray");
      return base::Status<AppError>();
    };
    windows->on_main_window_visible = [this] { return main_visible_; };
    windows->on_surface_main_window = [this] {
      calls_.push_back("surface main");
      return base::Status<std::string>();
    };
  }
  // Logging is shut down here, while log_ and the sink still exist, because the members are
  // destroyed only after TearDown.
  void TearDown() override { base::log::shutdown(); }

  // Sets both flags each time, so set_recording(false) also clears an earlier failed finalization.
  void set_recording(bool recording, bool finalization_failed = false) {
    auto state = container_->app_state->recording_state->write();
    state->is_recording = recording;
    state->finalization_failed = finalization_failed;
  }
  bool deferred() const { return container_->app_state->version_check_deferred->load(); }
  // Flushes first so that pending lines are in the stream. The text builds up over the whole test,
  // so a match shows that a line was written at some point, not that the latest call wrote it.
  std::string logs() {
    base::log::flush();
    return log_.str();
  }

  Backend backend_;
  std::shared_ptr<Container> container_;
  std::shared_ptr<MicMonitorService> monitor_;
  settings::VersionCheckHooks hooks_;
  std::vector<std::string> calls_;
  // Has three states: false means hidden and gets "main" surfaced, true means visible, and an
  // empty optional means the visibility could not be determined.
  std::optional<bool> main_visible_ = false;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
};

TEST_F(VersionCheckTest, SupportedSendsTheVersionWithoutAuthorisation) {
  auto result = settings::check_min_version(hooks_);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (settings::VersionCheckResponse{true, "1.0.0"}));
  // The expected text has "supported" first, whereas a plain nlohmann::json object sorts its keys
  // and would put "min_version" first.
  EXPECT_EQ(result->to_json().dump(), R"({"supported":true,"min_version":"1.0.0"})");
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].path, "/api/version/check/?platform=desktop&version=1.1.0");
  EXPECT_EQ(backend_.requests()[0].header("Authorization"), "");
  EXPECT_TRUE(calls_.empty());
  auto text = logs();
  EXPECT_NE(text.find("[VersionCheck] Checking min version: 1.1.0 against " + backend_.base_url()),
            std::string::npos);
  EXPECT_NE(text.find("[VersionCheck] Version 1.1.0 is supported"), std::string::npos);
}

TEST_F(VersionCheckTest, ServiceUnavailableCountsAsSupported) {
  // The body is not JSON, and with status 200 such a body is a parse error. Success here shows
  // that a 503 is settled without parsing, which leaves min_version empty.
  backend_.answer(503, "down");
  auto result = settings::check_min_version(hooks_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (settings::VersionCheckResponse{true, ""}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_NE(
      logs().find("[VersionCheck] Endpoint returned 503 Service Unavailable, assuming supported"),
      std::string::npos);
}

TEST_F(VersionCheckTest, MalformedAnswersFailWithoutLockDown) {
  for (const char* body :
       {R"({"supported": false})", "not json", R"({"supported": "no", "min_version": "2"})"}) {
    // The three bodies are a missing min_version, text that is not JSON and a "supported" of the
    // wrong type. The first says false, yet an incomplete answer must not lock the app down.
    backend_.answer(200, body);
    auto result = settings::check_min_version(hooks_);
    ASSERT_FALSE(result.ok()) << body;
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix; the
    // parser's own wording after it stays free.
    EXPECT_EQ(result.error().rfind("Failed to parse version check response: ", 0), 0u)
        << result.error();
  }
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(deferred());
}

TEST_F(VersionCheckTest, UnsupportedLocksDownInOrderAndSurfacesHiddenMain) {
  // The unknown member "extra" must be ignored, so the endpoint can add fields without breaking
  // the check.
  backend_.answer(200, R"({"supported": false, "min_version": "2.0.0", "extra": 1})");
  auto result = settings::check_min_version(hooks_);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (settings::VersionCheckResponse{false, "2.0.0"}));
  // A failing step (the Ask panel here) does not stop the ones after it.
  EXPECT_EQ(calls_, (std::vector<std::string>{
                        "hide ask panel", "hide notification window", "stop monitoring",
                        "update tray", "emit version-unsupported \"2.0.0\"", "surface main"}));
  EXPECT_FALSE(monitor_->is_monitoring());
  EXPECT_FALSE(monitor_->shared().notification_shown->load());
  EXPECT_FALSE(monitor_->was_recording_during_session()->load());
  // The monitor stays registered.
  EXPECT_EQ(container_->app_state->mic_monitor->snapshot(), monitor_);
  EXPECT_FALSE(deferred());
  auto text = logs();
  EXPECT_NE(text.find("Version 1.1.0 is unsupported (min: 2.0.0), applying restrictions"),
            std::string::npos);
  EXPECT_NE(text.find("Failed to hide Ask Pellix panel on restriction: panel gone"),
            std::string::npos);
  EXPECT_NE(
      text.find(
          "[app_lib::services::mic_monitor_service][INFO] Stopping microphone usage monitoring"),
      std::string::npos);

  // Visible, or unable to tell: "main" is left alone. A second lock-down finds the monitor
  // already stopped.
  for (std::optional<bool> visible : {std::optional<bool>(true), std::optional<bool>()}) {
    calls_.clear();
    main_visible_ = visible;
    ASSERT_TRUE(settings::check_min_version(hooks_).ok());
    // The emit comes right before "surface main" in the full sequence, so finding it last shows
    // that the surfacing step was left out.
    EXPECT_EQ(calls_.back(), "emit version-unsupported \"2.0.0\"");
  }
  EXPECT_NE(logs().find("Microphone monitoring is not running"), std::string::npos);
}

TEST_F(VersionCheckTest, UnsupportedDuringRecordingDefersUntilCleanUp) {
  backend_.answer(200, R"({"supported": false, "min_version": "2.0.0"})");
  set_recording(true);
  ASSERT_TRUE(settings::check_min_version(hooks_).ok());
  // While recording, the event is still emitted, but no window is hidden and the monitor keeps
  // running.
  EXPECT_EQ(calls_, (std::vector<std::string>{"emit version-unsupported \"2.0.0\""}));
  EXPECT_TRUE(deferred());
  EXPECT_TRUE(monitor_->is_monitoring());
  EXPECT_NE(
      logs().find("but a recording is in progress — deferring restrictions until the meeting ends"),
      std::string::npos);

  // The clean-up after the recording runs the deferred check once, which locks down.
  set_recording(false);
  calls_.clear();
  settings::deferred_version_check(hooks_);
  EXPECT_FALSE(deferred());
  EXPECT_EQ(calls_.front(), "hide ask panel");
  EXPECT_EQ(calls_.back(), "surface main");
  // One request came from the first check and one from the deferred check. The count must still be
  // 2 after the next call, because the pending flag is already cleared.
  EXPECT_EQ(backend_.requests().size(), 2u);
  // Nothing pending: the next clean-up makes no request.
  settings::deferred_version_check(hooks_);
  EXPECT_EQ(backend_.requests().size(), 2u);
}

TEST_F(VersionCheckTest, FailedFinalizationCountsAsNotRecording) {
  backend_.answer(200, R"({"supported": false, "min_version": "2.0.0"})");
  // is_recording is still true here; the failed finalization overrides it, so the restrictions
  // apply at once instead of waiting for the meeting to end.
  set_recording(true, /*finalization_failed=*/true);
  ASSERT_TRUE(settings::check_min_version(hooks_).ok());
  EXPECT_FALSE(deferred());
  EXPECT_EQ(calls_.front(), "hide ask panel");
}

TEST_F(VersionCheckTest, FailedDeferredCheckStaysPending) {
  // The flag is set by hand, so the deferred check has something pending without a recording or a
  // first check.
  container_->app_state->version_check_deferred->store(true);
  backend_.stop();  // nothing listens any more
  settings::deferred_version_check(hooks_);
  EXPECT_TRUE(deferred());
  EXPECT_NE(logs().find("[VersionCheck] Deferred re-check failed, keeping deferral pending: "
                        "Version check request failed: "),
            std::string::npos);
}

TEST_F(VersionCheckTest, RequestIsBoundedByFiveSeconds) {
  // The handler can't answer until hold(false), which comes after the call, so check_min_version
  // can return only by giving up on the request itself.
  backend_.hold(true);
  auto result = settings::check_min_version(hooks_);
  backend_.hold(false);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().rfind("Version check request failed: ", 0), 0u);
  EXPECT_NE(result.error().find("timeout"), std::string::npos) << result.error();
}

TEST_F(VersionCheckTest, NoContainer) {
  hooks_.container = [] { return std::shared_ptr<Container>(); };
  auto result = settings::check_min_version(hooks_);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Container not available");
  // The restrictions are also called directly, since the failed check above returns before
  // reaching them; without a container they must run no hook.
  settings::apply_version_restrictions(hooks_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(VersionCheckTest, StartupTaskSkipsTheUpdaterOnlyWhenUnsupported) {
  // Counts the updater queries over four start-up runs: supported makes it 1, unsupported leaves
  // it at 1, a failed check makes it 2 and a requested stop leaves it at 2.
  int asked = 0;
  updater::FindUpdate find =
      [&asked]() -> base::Result<std::optional<updater::Update>, std::string> {
    ++asked;
    updater::Update update;
    update.current_version = "1.1.0";
    update.version = "1.2.0";
    return std::optional<updater::Update>(update);
  };
  std::stop_source stop;
  // The zero delay removes the wait before the checks, so the test does not sleep.
  updater::check_on_startup(check(), find, stop.get_token(), std::chrono::milliseconds(0));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(
      logs().find(
          "Update available: 1.1.0 -> 1.2.0 (not installed — user-initiated via UpdateButton)"),
      std::string::npos);

  backend_.answer(200, R"({"supported": false, "min_version": "2.0.0"})");
  updater::check_on_startup(check(), find, stop.get_token(), std::chrono::milliseconds(0));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(logs().find("Version unsupported (min: 2.0.0), skipping CDN update check"),
            std::string::npos);

  // A failing check still asks the updater.
  backend_.stop();
  updater::check_on_startup(check(), find, stop.get_token(), std::chrono::milliseconds(0));
  EXPECT_EQ(asked, 2);
  EXPECT_NE(logs().find("Min version check failed: "), std::string::npos);

  // Stopped while waiting: nothing is asked.
  stop.request_stop();
  // Leaves the delay at its default, so the stop request has a wait to cut short. The backend is
  // still down, and a failed check would ask the updater, so an unchanged count shows that the
  // stop took effect.
  updater::check_on_startup(check(), find, stop.get_token());
  EXPECT_EQ(asked, 2);
}

// Without a network both start-up checks fail: one warning line says so, no error line.
TEST_F(VersionCheckTest, StartupChecksThatCannotConnectLeaveOneWarning) {
  backend_.stop();
  updater::FindUpdate unreachable =
      []() -> base::Result<std::optional<updater::Update>, std::string> {
    return base::Err(std::string("update check at https://127.0.0.1:9/x failed: connect refused"));
  };
  std::stop_source stop;
  updater::check_on_startup(check(), unreachable, stop.get_token(), std::chrono::milliseconds(0));
  const std::string text = logs();
  std::vector<std::string> lines;
  // Splits the log at newlines. For "a\nbc" it takes "a" (at 0, end 1), then "bc" (at 2, end set
  // to 4), and stops at 5. A trailing newline yields no empty last line.
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Warnings and errors are collected together, so a single entry that contains [WARN] also
    // proves that no error line was written.
    if (line.find("[WARN]") != std::string::npos || line.find("[ERROR]") != std::string::npos)
      lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << text;
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Min version check failed: Version check request failed: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Failed to check for updates: update check at"), std::string::npos)
      << lines[0];
}

// The marker goes to the new process only: setenv here would race the worker threads that
// read the environment.
// The command as a page calls it: the answer's members in their order ("supported", then
// "min_version"), whatever order the endpoint wrote them in.
TEST(CheckMinVersionCommandTest, AnswersSupportedBeforeMinVersion) {
  Backend backend;
  pellix_test::TempDir root;
  pellix_test::DispatcherApp app(root.path(),
                                 [](const Container& c) { return make_dispatcher(c.audio_host); });
  // Points the app at the loopback backend; this has to happen before the first invoke.
  app.container->api_urls->set_api(backend.base_url());
  for (const char* body : {R"({"min_version": "2.0.0", "supported": true})",
                           R"({"supported": true, "min_version": "2.0.0"})"}) {
    backend.answer(200, body);
    auto answer = app.invoke("check_min_version");
    ASSERT_TRUE(answer.ok) << answer.error;
    ASSERT_TRUE(answer.ordered.has_value()) << body;
    // The order is checked on the ordered form. The comparison of answer.value below can't show
    // it, because nlohmann::json sorts its keys and both bodies compare equal there.
    EXPECT_EQ(answer.ordered->dump(), R"({"supported":true,"min_version":"2.0.0"})") << body;
    EXPECT_EQ(answer.value, json({{"supported", true}, {"min_version", "2.0.0"}}));
  }
  // A failed check is the error text, as before.
  backend.answer(200, "not json");
  auto failed = app.invoke("check_min_version");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error.rfind("Failed to parse version check response: ", 0), 0u) << failed.error;
}

// The variable is cleared first so that the getenv at the end is meaningful: a value inherited
// from the shell would look as if the restart had set it in this process.
TEST(RestartAfterUpdateTest, ReleasesTheInstanceClaimBeforeRestartingWithTheMarker) {
  ::unsetenv("PELLIX_UPDATE_RESTART");
  std::vector<std::string> calls;
  updater::restart_after_update({
      .release_single_instance = [&] { calls.push_back("release"); },
      .restart =
          [&](const std::vector<std::string>& environment) {
            calls.push_back("restart");
            // The marker arrives as an argument to the restart hook, in NAME=value form, and not
            // through this process's environment.
            EXPECT_EQ(environment, std::vector<std::string>{"PELLIX_UPDATE_RESTART=1"});
          },
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"release", "restart"}));
  EXPECT_EQ(std::getenv("PELLIX_UPDATE_RESTART"), nullptr);
}

}  // namespace
