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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "e2e/program_fixture.h"

// Passed to each recorder so that it finds the same PulseAudio server through PULSE_SERVER.
extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the program with a sign-in record already in its home, which lets the page start the
// monitor. Tests are skipped when no PulseAudio server is named in the environment.
class MicMonitoring : public e2e_test::ProgramFixture {
 protected:
  std::string name() const override { return "pellix-mic-monitoring"; }
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER"))
      GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
    e2e_test::ProgramFixture::SetUp();
    // A skip inside the base's SetUp does not end this one, so it is checked here.
    if (IsSkipped()) return;
    const fs::path record = home_ / "data" / "com.pellix.io" / "pellix_auth.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record)
        << R"({"auth_data":{"auth_token":"code","user_token":"pellix-dev-token","user_data":{"id":1}}})";
  }

  // Runs a command without arguments from the page and waits for its promise. A command that
  // returns nothing comes back as JSON null, which the tests compare with nullptr.
  json invoke(const std::string& command) {
    return page("main", "return await window.__PELLIX_INTERNALS__.invoke(" + json(command).dump() +
                            ", {});");
  }
};

// A first microphone session of each recorder, named like a known application's Linux
// executable, raises the meeting notification under that application's name, and its end the
// meeting-end notification.
TEST_F(MicMonitoring, MeetingApplicationRaisesTheNotificationsOfItsStartAndEnd) {
  // Each pair is the executable's file name and the application name expected in the notification,
  // which need not resemble each other: "chromium" is reported as "Chrome".
  const std::vector<std::pair<std::string, std::string>> recorders = {
      {"zoom", "Zoom"}, {"obs", "OBS Studio"}, {"chromium", "Chrome"}};
  for (const auto& [file, app] : recorders) {
    fs::copy_file("/usr/bin/pacat", home_ / file);
    fs::permissions(home_ / file, fs::perms::owner_all);
  }
  with_program([&] {
    // The counters are atomic and the payload has a mutex, so the test may read them while a
    // listener runs.
    std::atomic<int> started{0}, ended{0};
    json started_payload;
    std::mutex payload_mutex;
    ASSERT_TRUE(handle_
                    ->listen("show-mic-notification",
                             [&](const json& p) {
                               std::lock_guard lock(payload_mutex);
                               started_payload = p;
                               // Counted only after the payload is stored, so whoever sees the new
                               // count finds the payload that belongs to it.
                               ++started;
                             })
                    .ok());
    ASSERT_TRUE(
        handle_->listen("show-meeting-end-notification", [&](const json&) { ++ended; }).ok());

    // The listeners are registered first; a notification raised before that would be missed and
    // the counts would stay one behind.
    EXPECT_EQ(invoke("start_mic_monitoring_after_permissions"), nullptr);
    EXPECT_EQ(invoke("is_mic_monitoring_active"), true);

    int round = 0;
    for (const auto& [file, app] : recorders) {
      // One recorder runs per round, so after the second has started and ended both counters must
      // stand at 2.
      ++round;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The recorder writes raw samples to its standard output, which would otherwise flood the
      // test's own.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      // posix_spawn takes pointers to writable characters, so the arguments are named strings that
      // live past the call.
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
        // The process reported must be the very child started above, not merely one with the right
        // name.
        EXPECT_EQ(started_payload["processes"][0]["pid"], pid);
      }
      auto status = invoke("get_mic_usage_status");
      EXPECT_EQ(status["is_in_use"], true) << status.dump();

      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      // Waiting for the end before the next round keeps two sessions from overlapping.
      EXPECT_TRUE(e2e_test::eventually([&] { return ended.load() == round; }, 20s)) << file;
      // The end of a session must not raise a second start notification.
      EXPECT_EQ(started.load(), round);
    }
    EXPECT_EQ(invoke("stop_mic_monitoring"), nullptr);
    EXPECT_EQ(invoke("is_mic_monitoring_active"), false);
    // Stopping does more than end the running monitor: the enabled setting reads false afterwards
    // too.
    EXPECT_EQ(invoke("get_mic_monitoring_enabled"), false);
  });
}

// Two Flatpak applications recording at once, each process 2 inside its sandbox (made as
// Flatpak makes one, with bubblewrap): the running monitor reports both, each by its sandboxed
// process and never as the host's process 2.
TEST_F(MicMonitoring, TwoSandboxedRecordersWithTheSameInnerPidAreBothReported) {
  if (::access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bubblewrap is not installed";
  // SetUp has skipped the test if the variable is unset, so getenv() does not return null here.
  const std::string server = std::getenv("PULSE_SERVER");
  if (!server.starts_with("unix:")) GTEST_SKIP() << "the test PulseAudio socket is not set";
  // The sandbox needs the socket's folder: "unix:/tmp/p/native" gives "/tmp/p/native" after its
  // first 5 characters are dropped, and "/tmp/p" as the parent.
  const std::string socket_dir = fs::path(server.substr(5)).parent_path().string();
  // Starts `program` under the file name `name` in a sandbox that carries the application id
  // `app_id`. The id returned is that of bubblewrap on the host, not the recorder's, or -1 on
  // failure. Each id and name can be used once per test, as copy_file throws when the target
  // exists.
  auto spawn_sandbox = [&](const std::string& app_id, const std::string& name,
                           const std::string& program = "/usr/bin/pacat") -> pid_t {
    const fs::path folder = home_ / app_id;
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // sandbox mounts it.
    std::ofstream(folder / "info") << "[Application]\nname=" << app_id << "\n";
    fs::copy_file(program, folder / name);
    const std::string inside = "/app/bin/" + name;
    // With its own process namespace, bubblewrap's helper is process 1 and the program process 2
    // inside. The info file appears as /.flatpak-info, which marks the sandbox as a Flatpak
    // application's, and the socket's folder keeps its path so that the inherited PULSE_SERVER
    // still works.
    std::vector<std::string> args = {"/usr/bin/bwrap",
                                     "--unshare-user",
                                     "--unshare-pid",
                                     "--die-with-parent",
                                     "--ro-bind",
                                     "/usr",
                                     "/usr",
                                     "--symlink",
                                     "usr/lib",
                                     "/lib",
                                     "--symlink",
                                     "usr/lib64",
                                     "/lib64",
                                     "--symlink",
                                     "usr/bin",
                                     "/bin",
                                     "--proc",
                                     "/proc",
                                     "--dev",
                                     "/dev",
                                     "--bind",
                                     socket_dir,
                                     socket_dir,
                                     "--ro-bind",
                                     (folder / "info").string(),
                                     "/.flatpak-info",
                                     "--ro-bind",
                                     (folder / name).string(),
                                     inside,
                                     inside,
                                     "--record",
                                     "--raw"};
    std::vector<char*> argv;
    // The pointers reach into the strings of `args`, which must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // After a failure the value of `pid` is unspecified, hence the explicit -1.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  // bubblewrap needs unprivileged user namespaces.
  const pid_t probe = spawn_sandbox("org.example.Probe", "true", "/usr/bin/true");
  // If the probe was not started, -1 stays: its low seven bits are all set, which WIFEXITED does
  // not take for a normal exit, so the test is skipped.
  int probe_status = -1;
  if (probe > 0) ::waitpid(probe, &probe_status, 0);
  if (!WIFEXITED(probe_status) || WEXITSTATUS(probe_status) != 0)
    GTEST_SKIP() << "bubblewrap cannot make a sandbox here";
  with_program([&] {
    EXPECT_EQ(invoke("start_mic_monitoring_after_permissions"), nullptr);
    const pid_t zoom = spawn_sandbox("us.zoom.Zoom", "zoom");
    const pid_t slack = spawn_sandbox("com.slack.Slack", "slack");
    ASSERT_GT(zoom, 0);
    ASSERT_GT(slack, 0);
    // Declared outside the lambda so that the last answer is still there for the checks and the
    // failure messages.
    json status;
    const bool both = e2e_test::eventually(
        [&] {
          status = invoke("get_mic_usage_status");
          return status["using_processes"].is_array() && status["using_processes"].size() == 2;
        },
        20s);
    // A plain `if` and not an ASSERT, which would leave the body before the recorders are ended
    // below.
    if (both) {
      std::set<std::string> names;
      for (const auto& p : status["using_processes"]) {
        names.insert(p["name"].get<std::string>());
        // 2 is the recorder's number inside its sandbox; on the host it belongs to another
        // process.
        EXPECT_NE(p["pid"], 2) << status.dump();
        EXPECT_NE(p["pid"], 0) << status.dump();
      }
      // A set, because the order in which the two are reported does not matter.
      EXPECT_EQ(names, (std::set<std::string>{"Slack", "Zoom"})) << status.dump();
    }
    EXPECT_TRUE(both) << status.dump();
    // The signal goes to bubblewrap, and --die-with-parent makes the recorder inside end with it.
    for (pid_t pid : {zoom, slack}) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(invoke("stop_mic_monitoring"), nullptr);
  });
}

}  // namespace
