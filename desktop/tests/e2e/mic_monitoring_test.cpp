// Microphone-use monitoring in the real program under the test services: a signed-in user's
// page starts the monitor through the sign-in gate, recorders named like meeting applications'
// Linux executables (copies of pacat called "zoom", "obs", "chromium") raise
// "show-mic-notification" on their first session, their end "show-meeting-end-notification",
// and the commands answer from the running monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/program_fixture.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class MicMonitoring : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-mic-monitoring"; }
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
    e2e_test::ProgramFixture::SetUp();
    if (IsSkipped()) return;
    const fs::path record = home_ / "data" / "com.pellix.io" / "pellix_auth.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record)
        << R"({"auth_data":{"auth_token":"code","user_token":"pellix-dev-token","user_data":{"id":1}}})";
  }

  json invoke(const std::string& command) {
    return page("main", "return await window.__PELLIX_INTERNALS__.invoke(" + json(command).dump() +
                            ", {});");
  }
};

// A first microphone session of each recorder, named like a known application's Linux
// executable, raises the meeting notification under that application's name, and its end the
// meeting-end notification.
TEST_F(MicMonitoring, MeetingApplicationRaisesTheNotificationsOfItsStartAndEnd) {
  const std::vector<std::pair<std::string, std::string>> recorders = {
      {"zoom", "Zoom"}, {"obs", "OBS Studio"}, {"chromium", "Chrome"}};
  for (const auto& [file, app] : recorders) {
    fs::copy_file("/usr/bin/pacat", home_ / file);
    fs::permissions(home_ / file, fs::perms::owner_all);
  }
  with_program([&] {
    std::atomic<int> started{0}, ended{0};
    json started_payload;
    std::mutex payload_mutex;
    ASSERT_TRUE(handle_
                    ->listen("show-mic-notification",
                             [&](const json& p) {
                               std::lock_guard lock(payload_mutex);
                               started_payload = p;
                               ++started;
                             })
                    .ok());
    ASSERT_TRUE(
        handle_->listen("show-meeting-end-notification", [&](const json&) { ++ended; }).ok());

    EXPECT_EQ(invoke("start_mic_monitoring_after_permissions"), nullptr);
    EXPECT_EQ(invoke("is_mic_monitoring_active"), true);

    int round = 0;
    for (const auto& [file, app] : recorders) {
      ++round;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      std::string p = (home_ / file).string(), rec = "--record", raw = "--raw";
      char* argv[] = {p.data(), rec.data(), raw.data(), nullptr};
      pid_t pid = -1;
      ASSERT_EQ(posix_spawn(&pid, p.c_str(), &actions, nullptr, argv, environ), 0);
      posix_spawn_file_actions_destroy(&actions);

      EXPECT_TRUE(e2e_test::eventually([&] { return started.load() == round; }, 15s)) << file;
      {
        std::lock_guard lock(payload_mutex);
        EXPECT_EQ(started_payload["titleKey"], "mic_notification_meeting_detected");
        EXPECT_EQ(started_payload["appName"], app) << file;
        ASSERT_EQ(started_payload["processes"].size(), 1u);
        EXPECT_EQ(started_payload["processes"][0]["pid"], pid);
      }
      auto status = invoke("get_mic_usage_status");
      EXPECT_EQ(status["is_in_use"], true) << status.dump();

      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      EXPECT_TRUE(e2e_test::eventually([&] { return ended.load() == round; }, 20s)) << file;
      EXPECT_EQ(started.load(), round);
    }
    EXPECT_EQ(invoke("stop_mic_monitoring"), nullptr);
    EXPECT_EQ(invoke("is_mic_monitoring_active"), false);
    EXPECT_EQ(invoke("get_mic_monitoring_enabled"), false);
  });
}

}  // namespace
