// The monitor service and the monitoring, permission and sign-in gate commands in a real
// headless application: the slot, the preference in settings.json, one loop at a time across a
// stop and a start, the manual detection, and the settings tools started without a shell.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/auth.h"
#include "commands/dispatcher.h"
#include "commands/mic_monitoring_commands.h"
#include "commands/permissions.h"
#include "container.h"
#include "monitor_fixture.h"
#include "services/app_state.h"
#include "shell/plugins/plugins.h"
#include "support/headless_app.h"
#include "testing/eventually.h"
#include "testing/fresh_home.h"

namespace monitor_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The loop's sleep, released by the test one pass at a time; a stop ends it at once.
class Ticks {
 public:
  bool sleep(std::stop_token stop, std::chrono::steady_clock::duration) {
    std::unique_lock lock(mutex_);
    ++begun_;
    cv_.notify_all();
    if (!cv_.wait(lock, stop, [&] { return released_ > 0; })) return false;
    --released_;
    return true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    cv_.notify_all();
  }
  // Waits until `n` sleeps have begun in total.
  bool wait_sleeping(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return begun_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  int begun_ = 0;
  int released_ = 0;
};

using pellix_test::eventually;

// Counts passes that run at the same time across every detector made here.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

class OverlapDetector final : public app_lib::MicDetector {
 public:
  OverlapDetector(std::shared_ptr<Overlap> overlap, std::shared_ptr<std::atomic<bool>> in_use)
      : overlap_(std::move(overlap)), in_use_(std::move(in_use)) {}
  base::Result<app_lib::MicUsageStatus, app_lib::AppError> check_microphone_usage() override {
    int n = ++overlap_->now;
    int most = overlap_->most;
    while (n > most && !overlap_->most.compare_exchange_weak(most, n)) {
    }
    std::this_thread::sleep_for(20ms);
    --overlap_->now;
    return *in_use_ ? in_use({{42, "Zoom"}}) : app_lib::MicUsageStatus{};
  }
  std::string_view name() const override { return "Overlap Detector"; }

 private:
  std::shared_ptr<Overlap> overlap_;
  std::shared_ptr<std::atomic<bool>> in_use_;
};

class MonitorApp : public ::testing::Test {
 protected:
  void TearDown() override {
    // The service holds the application handle, whose managed state holds the service: the
    // slot is emptied here, as sign-out does, to end the loop before the fixture goes.
    if (container_) app_lib::stop_mic_monitoring_service(*container_);
    app_.reset();
    container_.reset();
  }

  app_lib::MonitoringHooks hooks() {
    app_lib::MonitoringHooks h;
    h.environment.create_detector =
        [this]() -> base::Result<std::unique_ptr<app_lib::MicDetector>, app_lib::AppError> {
      ++detectors_made_;
      if (fail_detector_at_ == detectors_made_)
        return base::Err(app_lib::AppError::audio_device("no detector"));
      return std::unique_ptr<app_lib::MicDetector>(
          std::make_unique<OverlapDetector>(overlap_, mic_in_use_));
    };
    h.environment.sleep = [this](std::stop_token t, std::chrono::steady_clock::duration d) {
      return ticks_.sleep(t, d);
    };
    return h;
  }

  void start(app_lib::MonitoringHooks h) {
    container_ = app_lib::Container::create();
    auto dispatcher = std::make_shared<app_lib::Dispatcher>();
    app_lib::AuthHooks auth;
    auth.monitor = app_lib::register_monitoring_commands(*dispatcher, std::move(h));
    app_lib::register_permission_commands(*dispatcher);
    app_lib::register_auth_commands(*dispatcher, std::move(auth));
    app_ = std::make_unique<pellix_test::HeadlessApp>(
        pellix_test::four_window_context(), [&](shell::Builder& b) {
          b.plugin(shell::plugins::store_plugin());
          b.manage(container_);
          b.invoke_handler([dispatcher](const shell::AppHandle& a, shell::Invoke& invoke) {
            return dispatcher->invoke_handler(a, invoke);
          });
        });
    ASSERT_TRUE(app_->ok()) << app_->error();
    for (const char* event :
         {"show-mic-notification", "show-meeting-end-notification", "mic-usage-changed"}) {
      (void)app_->handle().listen(event, [this, event](const json&) {
        std::lock_guard lock(events_mutex_);
        events_.push_back(event);
      });
    }
  }

  shell::InvokeResponse invoke(const std::string& command) { return app_->invoke("main", command); }
  int events(const std::string& name) {
    std::lock_guard lock(events_mutex_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), name));
  }
  json settings_file() {
    std::ifstream in(root_ / "data" / "com.pellix.io" / "settings.json");
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }
  void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  LogCapture log_;
  pellix_test::FreshHome root_;
  std::shared_ptr<app_lib::Container> container_;
  std::unique_ptr<pellix_test::HeadlessApp> app_;
  Ticks ticks_;
  std::shared_ptr<Overlap> overlap_ = std::make_shared<Overlap>();
  std::shared_ptr<std::atomic<bool>> mic_in_use_ = std::make_shared<std::atomic<bool>>(false);
  int detectors_made_ = 0;
  int fail_detector_at_ = 0;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(MonitorApp, WithoutAMonitor) {
  start(hooks());
  EXPECT_EQ(invoke("is_mic_monitoring_active").value, false);
  const auto before = std::chrono::system_clock::now();
  auto status = invoke("get_mic_usage_status").value;
  EXPECT_EQ(status["is_in_use"], false);
  EXPECT_EQ(status["using_processes"], json::array());
  EXPECT_EQ(status["detected_at"], status["last_checked"]);
  EXPECT_GE(status["detected_at"]["secs_since_epoch"].get<std::int64_t>(),
            std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
  EXPECT_EQ(invoke("get_mic_monitoring_enabled").value, true);  // no settings.json
  EXPECT_EQ(invoke("stop_mic_monitoring").value, nullptr);
  EXPECT_EQ(invoke("stop_mic_monitoring").value, nullptr);
  EXPECT_EQ(log_.count("Microphone monitoring was not active"), 2u);
  EXPECT_EQ(settings_file()["mic_monitoring_enabled"], false);
  EXPECT_EQ(invoke("get_mic_monitoring_enabled").value, false);
}

TEST_F(MonitorApp, PreferenceOfTheWrongTypeCountsAsOn) {
  write_file(root_ / "data" / "com.pellix.io" / "settings.json",
             R"({"mic_monitoring_enabled": "false"})");
  start(hooks());
  EXPECT_EQ(invoke("get_mic_monitoring_enabled").value, true);
}

TEST_F(MonitorApp, StartNotifiesAtOnceAndASecondStartChangesNothing) {
  *mic_in_use_ = true;  // the microphone is already in use when monitoring starts
  start(hooks());
  EXPECT_EQ(invoke("start_mic_monitoring").value, nullptr);
  ASSERT_TRUE(ticks_.wait_sleeping(1));
  EXPECT_EQ(events("show-mic-notification"), 1);
  EXPECT_EQ(invoke("is_mic_monitoring_active").value, true);
  EXPECT_EQ(invoke("get_mic_usage_status").value["using_processes"][0]["name"], "Zoom");
  EXPECT_EQ(settings_file()["mic_monitoring_enabled"], true);
  EXPECT_TRUE(log_.has("Mic monitoring setting saved: enabled"));
  EXPECT_TRUE(
      log_.has("✅ [MIC MONITORING] Starting full microphone usage monitoring with detector: "
               "Overlap Detector"));

  EXPECT_EQ(invoke("start_mic_monitoring").value, nullptr);
  EXPECT_TRUE(log_.has("Microphone monitoring is already active"));
  EXPECT_EQ(detectors_made_, 2);
  EXPECT_EQ(log_.count("Background monitoring task started"), 1u);

  // The manual detection uses a detector of its own and emits nothing.
  auto manual = invoke("trigger_manual_mic_detection");
  EXPECT_EQ(manual.value["is_in_use"], true);
  EXPECT_EQ(detectors_made_, 3);
  EXPECT_TRUE(log_.has("Manual detection completed - Found 1 processes using microphone"));
  EXPECT_EQ(events("mic-usage-changed"), 1);
}

// A stop followed at once by a start: the old loop ends (woken from its sleep) before the new
// one begins, so no two passes ever overlap and each loop notifies once.
TEST_F(MonitorApp, OneLoopAtATimeAcrossStopAndStart) {
  *mic_in_use_ = true;
  start(hooks());
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(invoke("start_mic_monitoring").value, nullptr);
    EXPECT_EQ(invoke("stop_mic_monitoring").value, nullptr);
  }
  EXPECT_EQ(invoke("start_mic_monitoring").value, nullptr);
  ASSERT_TRUE(eventually([&] { return log_.count("Background monitoring task started") == 6; }));
  ASSERT_TRUE(eventually([&] {
    return log_.count("Mic usage check: 1 processes") >= 1 ||
           log_.count("MICROPHONE DETECTED") >= 1;
  }));
  EXPECT_EQ(overlap_->most.load(), 1);
  EXPECT_EQ(log_.count("[INFO] Microphone monitoring stopped\n"), 5u);
  EXPECT_LE(events("show-mic-notification"), 6);
  EXPECT_TRUE(container_->app_state->mic_monitor->snapshot()->is_monitoring());
}

TEST_F(MonitorApp, MeetingEndIsEmittedAfterTwoFreePasses) {
  *mic_in_use_ = true;
  start(hooks());
  invoke("start_mic_monitoring");
  ASSERT_TRUE(ticks_.wait_sleeping(1));
  *mic_in_use_ = false;
  ticks_.release();
  ticks_.release();
  EXPECT_TRUE(eventually([&] { return events("show-meeting-end-notification") == 1; }));
  EXPECT_EQ(events("show-mic-notification"), 1);
}

TEST_F(MonitorApp, DetectorFailures) {
  fail_detector_at_ = 1;
  start(hooks());
  EXPECT_EQ(invoke("start_mic_monitoring").error,
            "Failed to initialize microphone detection: Audio device error: no detector");
  fail_detector_at_ = 3;  // the loop's detector
  EXPECT_EQ(invoke("start_mic_monitoring").error,
            "Failed to start monitoring: Audio device error: no detector");
  EXPECT_TRUE(
      log_.has("Failed to create detector for background task: Audio device error: no detector"));
  EXPECT_EQ(invoke("is_mic_monitoring_active").value, false);
  EXPECT_EQ(settings_file(), nullptr);  // the preference was not stored
  fail_detector_at_ = 4;
  EXPECT_EQ(invoke("trigger_manual_mic_detection").error,
            "Failed to create detector: Audio device error: no detector");
}

TEST_F(MonitorApp, AFailedSaveOfThePreferenceIsLogged) {
  auto store = std::make_shared<app_lib::MemoryKeyValueStore>();
  store->fail_saves("disk full");
  auto h = hooks();
  h.settings_store = [store](const shell::AppHandle&) { return app_lib::open_always(store); };
  start(std::move(h));
  EXPECT_EQ(invoke("start_mic_monitoring").value, nullptr);
  EXPECT_EQ(invoke("stop_mic_monitoring").value, nullptr);
  EXPECT_EQ(log_.count("[WARN] Failed to save mic monitoring setting: disk full"), 2u);
  EXPECT_FALSE(log_.has("Mic monitoring setting saved"));
}

TEST_F(MonitorApp, SignInGatesStartTheMonitorAndSignOutStopsIt) {
  write_file(root_ / "data" / "com.pellix.io" / "pellix_auth.json",
             R"({"auth_data":{"auth_token":"code","user_token":"tok","user_data":{"id":1}}})");
  start(hooks());
  EXPECT_EQ(invoke("start_mic_monitoring_after_permissions").value, nullptr);
  EXPECT_EQ(invoke("is_mic_monitoring_active").value, true);
  EXPECT_EQ(invoke("handle_logout").value, nullptr);
  EXPECT_EQ(invoke("is_mic_monitoring_active").value, false);
  EXPECT_EQ(settings_file()["mic_monitoring_enabled"], true);  // sign-out keeps the preference
}

TEST_F(MonitorApp, PermissionCommands) {
  start(hooks());
  for (const char* check : {"check_audio_permissions", "check_microphone_permission",
                            "check_screen_capture_permission"}) {
    EXPECT_EQ(invoke(check).value, true) << check;
  }
  for (const char* request :
       {"trigger_audio_permission_request", "trigger_microphone_permission_request",
        "trigger_screen_capture_permission_request"}) {
    EXPECT_EQ(invoke(request).value, nullptr) << request;
  }
  // The log says what runs here, and names no other system.
  EXPECT_TRUE(
      log_.has("[app_lib::commands::permissions][INFO] 🎤 [MIC PERMISSION CHECK] Linux detected — "
               "skipping"));
  EXPECT_FALSE(log_.has("Windows"));

  // The settings tool gets its fixed arguments, one each, from its absolute path.
  const fs::path bin = root_ / "bin";
  const fs::path out = root_ / "args";
  write_file(bin / "gnome-control-center", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " +
                                               out.string() + ".tmp\n/bin/mv " + out.string() +
                                               ".tmp " + out.string() + "\n");
  fs::permissions(bin / "gnome-control-center", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  EXPECT_EQ(invoke("open_microphone_settings").value, nullptr);
  (void)eventually([&] { return fs::exists(out); });
  std::ifstream in(out);
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = read.str();
  EXPECT_EQ(text, "sound\n");
  fs::remove(bin / "gnome-control-center");
  auto missing = invoke("open_screen_capture_settings");
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(missing.error,
            "Failed to open settings: no settings tool found (tried gnome-control-center, "
            "systemsettings)");
}

}  // namespace
}  // namespace monitor_test
