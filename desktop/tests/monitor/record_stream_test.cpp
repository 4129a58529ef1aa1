// The consent store fed from record streams: keys named from /proc (fixture tree) with the
// alias list and packaged names, the start/stop history with strictly increasing stamps, and the
// detector on top of it. Then the real PulseAudio daemon of the test services: a recorder named
// like a meeting application is found with its process id and path and released when it ends, a
// stream on a monitor source is ignored, and our own recording is no meeting application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "monitor_fixture.h"
#include "platform/process_lister.h"
#include "platform/record_stream_store.h"
#include "services/mic_monitor/pulse_mic_detector.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace monitor_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RecordStream;

using pellix_test::eventually;
using pellix_test::TempDir;

class ScriptedFeed final : public platform::RecordStreamFeed {
 public:
  explicit ScriptedFeed(std::shared_ptr<std::vector<RecordStream>> now) : now_(std::move(now)) {}
  base::Result<std::vector<RecordStream>, std::string> record_streams() override {
    if (fail) return base::Err(std::string("PulseAudio: Connection refused"));
    return *now_;
  }
  bool fail = false;

 private:
  std::shared_ptr<std::vector<RecordStream>> now_;
};

RecordStream rs(std::uint32_t index, std::optional<std::uint32_t> pid, std::string binary,
                bool monitor, bool corked, std::optional<std::string> app_id = std::nullopt) {
  RecordStream s;
  s.index = index;
  s.pid = pid;
  s.binary = std::move(binary);
  s.on_monitor_source = monitor;
  s.corked = corked;
  s.app_id = std::move(app_id);
  return s;
}

// A fixture /proc: one directory per process with its exe link and, optionally, its cgroup.
void add_process(const fs::path& proc, int pid, const std::string& exe,
                 const std::string& cgroup = {}) {
  fs::create_directories(proc / std::to_string(pid));
  fs::create_symlink(exe, proc / std::to_string(pid) / "exe");
  if (!cgroup.empty()) std::ofstream(proc / std::to_string(pid) / "cgroup") << cgroup;
}

// The detector the program makes: over the store and the store's stream owners.
std::unique_ptr<app_lib::PulseMicDetector> owner_detector(
    std::shared_ptr<platform::RecordStreamConsentStore> store,
    std::shared_ptr<const base::Clock> clock) {
  return std::make_unique<app_lib::PulseMicDetector>(
      store, std::make_unique<platform::StreamOwnerLister>(store), std::move(clock));
}

struct Stamps {
  std::optional<std::uint64_t> start, stop;
};

// name -> stamps of every application key, NonPackaged ones prefixed "NP:".
std::map<std::string, Stamps> read_tree(platform::ConsentStore& store,
                                        std::vector<std::string>* order = nullptr) {
  std::map<std::string, Stamps> out;
  auto root = store.open_root();
  if (!root.ok()) return out;
  auto stamp = [](const platform::ConsentKey& k, const char* n) -> std::optional<std::uint64_t> {
    auto v = k.value(n);
    if (!v) return std::nullopt;
    std::uint64_t x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | v->data[static_cast<std::size_t>(i)];
    return x;
  };
  for (const auto& name : root.value()->sub_key_names()) {
    auto key = root.value()->open(*name);
    if (*name == "NonPackaged") {
      for (const auto& sub : key.value()->sub_key_names()) {
        auto app = key.value()->open(*sub);
        out["NP:" + *sub] = {stamp(*app.value(), "LastUsedTimeStart"),
                             stamp(*app.value(), "LastUsedTimeStop")};
        if (order) order->push_back("NP:" + *sub);
      }
    } else {
      out[*name] = {stamp(*key.value(), "LastUsedTimeStart"),
                    stamp(*key.value(), "LastUsedTimeStop")};
      if (order) order->push_back(*name);
    }
  }
  return out;
}

// A first microphone session (no stop stamp yet) of each known application, run from the
// executable it has on Linux: found with its process, under its display name.
TEST(RecordStreamStore, FirstSessionOfEachKnownApplicationByItsLinuxExecutable) {
  struct Row {
    const char* exe;
    const char* name;
  };
  const std::vector<Row> rows = {
      {"/opt/zoom/zoom", "Zoom"},
      {"/usr/share/teams/teams", "Microsoft Teams"},
      {"/opt/teams-for-linux/teams-for-linux", "Microsoft Teams"},
      {"/usr/share/skypeforlinux/skypeforlinux", "Skype"},
      {"/usr/lib/slack/slack", "Slack"},
      {"/usr/share/discord/Discord", "Discord"},
      {"/opt/Webex/bin/CiscoCollabHost", "Webex"},
      {"/opt/BlueJeans/bluejeans-v2", "BlueJeans"},
      {"/opt/RingCentral/ringcentral", "RingCentral"},
      {"/usr/bin/whatsapp-for-linux", "WhatsApp"},
      {"/opt/google/chrome/chrome", "Chrome"},
      {"/usr/lib/chromium/chromium", "Chrome"},
      {"/usr/lib/chromium-browser/chromium-browser", "Chrome"},
      {"/usr/lib/firefox/firefox", "Firefox"},
      {"/usr/lib/firefox-esr/firefox-esr", "Firefox"},
      {"/opt/microsoft/msedge/msedge", "Edge"},
      {"/usr/lib/x86_64-linux-gnu/opera/opera", "Opera"},
      {"/opt/brave.com/brave/brave", "Brave"},
      {"/usr/bin/telegram-desktop", "Telegram"},
      {"/opt/Signal/signal-desktop", "Signal"},
      {"/opt/viber/Viber", "Viber"},
      {"/usr/bin/obs", "OBS Studio"},
      {"/usr/bin/audacity", "Audacity"},
  };
  for (const auto& row : rows) {
    TempDir proc;
    add_process(proc.path(), 4321, row.exe);
    auto now = std::make_shared<std::vector<RecordStream>>();
    *now = {rs(7, 4321, fs::path(row.exe).filename().string(), false, false)};
    auto clock = std::make_shared<base::ManualClock>();
    auto store = std::make_shared<platform::RecordStreamConsentStore>(
        std::make_unique<ScriptedFeed>(now), clock, proc.path().string());
    auto detector = owner_detector(store, clock);
    auto status = detector->check_microphone_usage().value();
    ASSERT_EQ(status.using_processes.size(), 1u) << row.exe;
    EXPECT_EQ(status.using_processes[0],
              (app_lib::ProcessInfo{4321, row.name, std::string(row.exe)}))
        << row.exe;
  }
}

// Flatpak and Snap streams as the servers report them: under PipeWire's pulse server a Flatpak's
// stream carries the application id and, from its client's credentials, the host's pid; under
// PulseAudio a Snap's stream carries its pid, whose control group names the snap. Known ones
// are their applications; an unknown one stays a packaged key that is never reported.
TEST(RecordStreamStore, FlatpakAndSnapStreamsAreTheirApplications) {
  TempDir proc;
  add_process(proc.path(), 5001, "/app/extra/zoom/zoom",
              "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
              "app-flatpak-us.zoom.Zoom-81234.scope\n");
  add_process(proc.path(), 5002, "/snap/slack/132/usr/lib/slack/slack",
              "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
              "snap.slack.slack-3f1ad2c4-2a8b-4b6e-9d43-5f3b1c2e7a10.scope\n");
  add_process(proc.path(), 5003, "/app/discord/Discord");  // no cgroup: its sandbox's info file
  fs::create_directories(proc.path() / "5003" / "root");
  std::ofstream(proc.path() / "5003" / "root" / ".flatpak-info")
      << "[Application]\nname=com.discordapp.Discord\n";
  add_process(proc.path(), 5004, "/app/bin/recorder",
              "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
              "app-flatpak-org.example.Recorder-9.scope\n");
  auto now = std::make_shared<std::vector<RecordStream>>();
  *now = {
      rs(1, 5001, "zoom", false, false),
      rs(2, 5002, "slack", false, false),
      rs(3, 5003, "Discord", false, false, "com.discordapp.Discord"),
      rs(4, 5004, "recorder", false, false),
  };
  auto clock = std::make_shared<base::ManualClock>();
  auto store = std::make_shared<platform::RecordStreamConsentStore>(
      std::make_unique<ScriptedFeed>(now), clock, proc.path().string());
  std::vector<std::string> order;
  read_tree(*store, &order);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "NP:flatpak#us.zoom.Zoom#zoom.exe", "NP:snap#slack#slack.exe",
                       "NP:flatpak#com.discordapp.Discord#discord.exe", "org.example.Recorder"}));
  auto detector = owner_detector(store, clock);
  auto status = detector->check_microphone_usage().value();
  EXPECT_EQ(status.using_processes, (std::vector<app_lib::ProcessInfo>{
                                        {5001, "Zoom", "/app/extra/zoom/zoom"},
                                        {5002, "Slack", "/snap/slack/132/usr/lib/slack/slack"},
                                        {5003, "Discord", "/app/discord/Discord"}}));

  // A second session whose process is not to be seen here: the key's own path names the
  // application, without a process.
  *now = {};
  (void)detector->check_microphone_usage();
  *now = {rs(9, 6001, "zoom", false, false, "us.zoom.Zoom")};
  status = detector->check_microphone_usage().value();
  EXPECT_EQ(status.using_processes, (std::vector<app_lib::ProcessInfo>{{0, "Zoom", std::nullopt}}));
}

// A fixture process in a sandbox: host id `pid`, id `inner` inside its pid namespace, the
// sandbox's info file naming `app_id`, its start time `start`.
void add_sandboxed(const fs::path& proc, int pid, int inner, const std::string& exe,
                   const std::string& app_id, int start = 500) {
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir / "root");
  fs::create_symlink(exe, dir / "exe");
  std::ofstream(dir / "status") << "Name:\t" << fs::path(exe).filename().string() << "\nNSpid:\t"
                                << pid << "\t" << inner << "\n";
  std::ofstream(dir / "stat") << pid << " (" << fs::path(exe).filename().string()
                              << ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << start << " 0\n";
  std::ofstream(dir / "root" / ".flatpak-info") << "[Application]\nname=" << app_id << "\n";
}

// Two Flatpak applications recording at once whose streams both say process 2, as PipeWire's
// pulse server reports them (with the sandbox's application id) and as PulseAudio does (the
// id and the executable's name only). Each is its own sandboxed process; the host's process 2
// is never credited, also when it runs an executable of the same name.
TEST(RecordStreamStore, TwoSandboxesWithTheSameInnerPidAreTheirApplications) {
  struct Case {
    const char* server;
    const char* host_exe;  // the host's own process 2
    std::vector<app_lib::ProcessInfo> expected;
  };
  const app_lib::ProcessInfo zoom{7001, "Zoom", "/app/extra/zoom/zoom"};
  const app_lib::ProcessInfo slack{7002, "Slack", "/app/slack/slack"};
  const std::vector<Case> cases = {
      {"PipeWire", "/usr/bin/bash", {zoom, slack}},
      {"PulseAudio", "/usr/bin/bash", {zoom, slack}},
      {"PipeWire", "/opt/zoom/zoom", {zoom, slack}},
      // Nothing in the stream tells the host's zoom from the sandbox's: neither is credited.
      {"PulseAudio", "/opt/zoom/zoom", {{0, "Zoom", std::nullopt}, slack}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + ", host process 2 " + c.host_exe);
    const bool pipewire = std::string(c.server) == "PipeWire";
    TempDir proc;
    add_process(proc.path(), 2, c.host_exe);
    std::ofstream(proc.path() / "2" / "status") << "Name:\tx\nNSpid:\t2\n";
    add_sandboxed(proc.path(), 7001, 2, "/app/extra/zoom/zoom", "us.zoom.Zoom");
    add_sandboxed(proc.path(), 7002, 2, "/app/slack/slack", "com.slack.Slack");
    auto now = std::make_shared<std::vector<RecordStream>>();
    *now = {rs(1, 2, "zoom", false, false,
               pipewire ? std::optional<std::string>("us.zoom.Zoom") : std::nullopt),
            rs(2, 2, "slack", false, false,
               pipewire ? std::optional<std::string>("com.slack.Slack") : std::nullopt)};
    auto clock = std::make_shared<base::ManualClock>();
    auto store = std::make_shared<platform::RecordStreamConsentStore>(
        std::make_unique<ScriptedFeed>(now), clock, proc.path().string());
    auto detector = owner_detector(store, clock);
    EXPECT_EQ(detector->check_microphone_usage().value().using_processes, c.expected);

    // The sandbox's process id taken by an unrelated process (a later start time) while the
    // stream is still listed: the stream's owner is not that process. (Where the host's own
    // zoom is the one process left that fits the stream, that one is.)
    if (!pipewire && std::string_view(c.host_exe) == "/opt/zoom/zoom") continue;
    fs::remove_all(proc.path() / "7001");
    add_process(proc.path(), 7001, "/usr/bin/zoom");
    std::ofstream(proc.path() / "7001" / "stat")
        << "7001 (zoom) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 900 0\n";
    auto later = detector->check_microphone_usage().value().using_processes;
    std::sort(later.begin(), later.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], slack);
    EXPECT_EQ(later[1].pid, 0u);
    EXPECT_EQ(later[1].name, "Zoom");
  }
}

TEST(RecordStreamStore, HistoryPerExecutableWithStrictlyIncreasingStamps) {
  TempDir proc;
  auto link = [&](int pid, const std::string& target) {
    fs::create_directories(proc.path() / std::to_string(pid));
    fs::create_symlink(target, proc.path() / std::to_string(pid) / "exe");
  };
  link(100, "/opt/zoom/zoom");
  link(101, "/usr/lib/firefox-esr/firefox-esr");
  link(102, "/app/extra/zoom");
  std::ofstream(proc.path() / "102" / "cgroup")
      << "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-flatpak-us.zoom.Zoom-4242.scope\n";
  auto now = std::make_shared<std::vector<RecordStream>>();
  auto feed = std::make_unique<ScriptedFeed>(now);
  ScriptedFeed* feed_ptr = feed.get();
  auto clock = std::make_shared<base::ManualClock>();  // never advanced: stamps must still grow
  platform::RecordStreamConsentStore store(std::move(feed), clock, proc.path().string());

  *now = {
      rs(1, 100, "zoom", false, false),
      rs(2, 101, "firefox-esr", false, true),      // corked from the start: listed, never started
      rs(3, 102, "zoom", false, false),            // a Flatpak of a known application
      rs(4, 100, "zoom", true, false),             // on a monitor source: not the microphone
      rs(5, std::nullopt, "ghost", false, false),  // no process id
      rs(6, 999, "/usr/bin/zoom", false, false),   // process gone: named from its binary
  };
  std::vector<std::string> order;
  auto t1 = read_tree(store, &order);
  EXPECT_EQ(order, (std::vector<std::string>{
                       "NP:#opt#zoom#zoom.exe", "NP:#usr#lib#firefox-esr#firefox.exe",
                       "NP:flatpak#us.zoom.Zoom#zoom.exe", "NP:#usr#bin#zoom.exe"}));
  ASSERT_TRUE(t1["NP:#opt#zoom#zoom.exe"].start);
  EXPECT_FALSE(t1["NP:#opt#zoom#zoom.exe"].stop);
  EXPECT_FALSE(t1["NP:#usr#lib#firefox-esr#firefox.exe"].start);

  // Zoom's stream goes, Firefox uncorks.
  *now = {rs(2, 101, "firefox-esr", false, false)};
  auto t2 = read_tree(store);
  EXPECT_EQ(t2["NP:#opt#zoom#zoom.exe"].start, t1["NP:#opt#zoom#zoom.exe"].start);
  ASSERT_TRUE(t2["NP:#opt#zoom#zoom.exe"].stop);
  EXPECT_GT(*t2["NP:#opt#zoom#zoom.exe"].stop, *t2["NP:#opt#zoom#zoom.exe"].start);
  ASSERT_TRUE(t2["NP:#usr#lib#firefox-esr#firefox.exe"].start);
  EXPECT_GT(*t2["NP:#usr#lib#firefox-esr#firefox.exe"].start, *t2["NP:#opt#zoom#zoom.exe"].start);

  // The detector sees Firefox only, with its process.
  platform::ProcessEntry firefox{101, "firefox-esr", "/usr/lib/firefox-esr/firefox-esr"};
  auto lister = std::make_unique<platform::FixtureProcessLister>();
  lister->set({{100, "zoom", "/opt/zoom/zoom"}, firefox});
  std::shared_ptr<platform::ConsentStore> shared(&store, [](platform::ConsentStore*) {});
  app_lib::PulseMicDetector detector(shared, std::move(lister), clock);
  auto status = detector.check_microphone_usage().value();
  ASSERT_EQ(status.using_processes.size(), 1u);
  EXPECT_EQ(status.using_processes[0],
            (app_lib::ProcessInfo{101, "Firefox", "/usr/lib/firefox-esr/firefox-esr"}));

  // Corking ends the use; a failing server leaves the history alone.
  *now = {rs(2, 101, "firefox-esr", false, true)};
  auto t3 = read_tree(store);
  EXPECT_GT(*t3["NP:#usr#lib#firefox-esr#firefox.exe"].stop,
            *t3["NP:#usr#lib#firefox-esr#firefox.exe"].start);
  feed_ptr->fail = true;
  auto failed = store.open_root();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "PulseAudio: Connection refused");
  feed_ptr->fail = false;
  *now = {};
  auto t4 = read_tree(store);
  EXPECT_EQ(t4["NP:#usr#lib#firefox-esr#firefox.exe"].stop,
            t3["NP:#usr#lib#firefox-esr#firefox.exe"].stop);
}

// --- the real sound server ------------------------------------------------------------------

bool have_sound_server() {
  platform::PulseRecordStreamFeed feed;
  return feed.record_streams().ok();
}

class Recorder {
 public:
  // Starts `program` recording from `device` into /dev/null.
  Recorder(const fs::path& program, const std::string& device) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string p = program.string(), rec = "--record", dev = "--device=" + device, raw = "--raw";
    char* argv[] = {p.data(), rec.data(), dev.data(), raw.data(), nullptr};
    if (posix_spawn(&pid_, p.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Recorder() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::unique_ptr<app_lib::PulseMicDetector> real_detector() {
  auto store = std::make_shared<platform::RecordStreamConsentStore>(
      std::make_unique<platform::PulseRecordStreamFeed>(), base::system_clock());
  return owner_detector(store, base::system_clock());
}

TEST(PulseRecordStreams, MeetingApplicationFoundWithItsProcessAndReleasedWhenItEnds) {
  if (!have_sound_server()) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
  TempDir dir;
  const fs::path zoom = dir.path() / "zoom";
  fs::copy_file("/usr/bin/pacat", zoom);
  fs::permissions(zoom, fs::perms::owner_all);
  auto detector = real_detector();
  Recorder recorder(zoom, "pellix_mic");
  ASSERT_GT(recorder.pid(), 0);
  std::vector<app_lib::ProcessInfo> found;
  ASSERT_TRUE(eventually(
      [&] {
        found = detector->check_microphone_usage().value().using_processes;
        return !found.empty();
      },
      5000ms, 50ms));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(recorder.pid()));
  EXPECT_EQ(found[0].name, "Zoom");
  EXPECT_EQ(found[0].executable_path, fs::canonical(zoom).string());
  recorder.end();
  EXPECT_TRUE(eventually([&] { return !detector->check_microphone_usage().value().is_in_use; },
                         5000ms, 50ms));
}

TEST(PulseRecordStreams, MonitorSourcesAndOurOwnRecordingAreNoMeeting) {
  if (!have_sound_server()) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
  TempDir dir;
  const fs::path zoom = dir.path() / "zoom";
  fs::copy_file("/usr/bin/pacat", zoom);
  fs::permissions(zoom, fs::perms::owner_all);

  // Our own recording, from this process.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 16000, 1};
  int error = 0;
  pa_simple* own = pa_simple_new(nullptr, "pellix", PA_STREAM_RECORD, "pellix_mic", "recording",
                                 &spec, nullptr, nullptr, &error);
  ASSERT_NE(own, nullptr) << pa_strerror(error);
  Recorder loopback(zoom, "pellix_speakers.monitor");
  ASSERT_GT(loopback.pid(), 0);

  platform::PulseRecordStreamFeed feed;
  bool both_seen = eventually(
      [&] {
        auto streams = feed.record_streams();
        if (!streams.ok()) return false;
        bool mine = false, monitor = false;
        for (const auto& s : streams.value()) {
          mine = mine || (s.pid == static_cast<std::uint32_t>(::getpid()) && !s.on_monitor_source);
          monitor = monitor ||
                    (s.pid == static_cast<std::uint32_t>(loopback.pid()) && s.on_monitor_source);
        }
        return mine && monitor;
      },
      5000ms, 50ms);
  EXPECT_TRUE(both_seen);
  // Several passes: the history one pass leaves does not make the next count them either.
  auto detector = real_detector();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(detector->check_microphone_usage().value().is_in_use) << "pass " << i;
  }
  pa_simple_free(own);
}

// --- sandboxed recorders -------------------------------------------------------------------

// The path of `name` on PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

// A recorder in a sandbox made the way Flatpak makes one (bubblewrap: its own user and pid
// namespaces, /usr of the host, the sound server's socket folder, a read-only /.flatpak-info
// naming `app_id`), running `program` as /app/bin/NAME, which is process 2 inside.
std::vector<std::string> sandbox_argv(const fs::path& info, const fs::path& program,
                                      const std::string& socket_dir,
                                      std::vector<std::string> args) {
  const std::string inside = "/app/bin/" + program.filename().string();
  std::vector<std::string> argv = {"bwrap",         "--unshare-user",
                                   "--unshare-pid", "--die-with-parent",
                                   "--ro-bind",     "/usr",
                                   "/usr",          "--symlink",
                                   "usr/lib",       "/lib",
                                   "--symlink",     "usr/lib64",
                                   "/lib64",        "--symlink",
                                   "usr/bin",       "/bin",
                                   "--proc",        "/proc",
                                   "--dev",         "/dev",
                                   "--bind",        socket_dir,
                                   socket_dir,      "--ro-bind",
                                   info.string(),   "/.flatpak-info",
                                   "--ro-bind",     program.string(),
                                   inside,          inside};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Whether bubblewrap can make such a sandbox here (it needs unprivileged user namespaces).
bool can_sandbox() {
  if (on_path("bwrap").empty()) return false;
  TempDir dir;
  std::ofstream(dir.path() / "info") << "[Application]\nname=org.example.Probe\n";
  auto argv = sandbox_argv(dir.path() / "info", "/usr/bin/true", dir.path().string(), {});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const std::string bwrap = on_path("bwrap");
  const bool spawned =
      posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ids of a process from this machine's pid namespace inwards.
std::vector<std::uint32_t> ns_pids(std::uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::vector<std::uint32_t> ids;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream in(line.substr(6));
    std::uint32_t id;
    while (in >> id) ids.push_back(id);
  }
  return ids;
}

// Waits until the detector reports `count` applications.
std::vector<app_lib::ProcessInfo> wait_for_apps(app_lib::PulseMicDetector& detector,
                                                std::size_t count) {
  std::vector<app_lib::ProcessInfo> found;
  eventually(
      [&] {
        found = detector.check_microphone_usage().value().using_processes;
        return found.size() >= count;
      },
      10000ms, 50ms);
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return found;
}

// Each found application is a sandboxed process whose id inside is 2, never the host's 2.
void expect_sandboxed(const std::vector<app_lib::ProcessInfo>& found,
                      const std::vector<std::string>& names) {
  ASSERT_EQ(found.size(), names.size());
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, names[i]);
    EXPECT_NE(found[i].pid, 2u);
    const auto ids = ns_pids(found[i].pid);
    EXPECT_TRUE(ids.size() >= 2 && ids.back() == 2u) << found[i].name << " " << found[i].pid;
  }
}

// Under PulseAudio a sandboxed stream says only its id inside the sandbox and its executable's
// name.
TEST(SandboxedRecordStreams, TwoFlatpaksWithTheSameInnerPidUnderPulseAudio) {
  if (!have_sound_server()) GTEST_SKIP() << "no PulseAudio server (scripts/test starts one)";
  if (!can_sandbox()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here (Debian: bubblewrap)";
  const char* server = std::getenv("PULSE_SERVER");
  if (!server || !std::string_view(server).starts_with("unix:"))
    GTEST_SKIP() << "the test services' PulseAudio socket is not set";
  const std::string socket_dir = fs::path(std::string(server).substr(5)).parent_path().string();
  TempDir dir;
  std::vector<pid_t> sandboxes;
  for (const auto& [app_id, name] : std::vector<std::pair<std::string, std::string>>{
           {"us.zoom.Zoom", "zoom"}, {"com.slack.Slack", "slack"}}) {
    fs::create_directories(dir.path() / app_id);
    std::ofstream(dir.path() / app_id / "info") << "[Application]\nname=" << app_id << "\n";
    fs::copy_file("/usr/bin/pacat", dir.path() / app_id / name);
    auto argv = sandbox_argv(dir.path() / app_id / "info", dir.path() / app_id / name, socket_dir,
                             {"--record", "--raw", "--device=pellix_mic"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const std::string bwrap = on_path("bwrap");
    if (posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, args.data(), environ) == 0)
      sandboxes.push_back(pid);
    posix_spawn_file_actions_destroy(&actions);
  }
  ASSERT_EQ(sandboxes.size(), 2u);
  auto detector = real_detector();
  expect_sandboxed(wait_for_apps(*detector, 2), {"Slack", "Zoom"});
  for (pid_t pid : sandboxes) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

// --- PipeWire -------------------------------------------------------------------------------

// A private PipeWire server (pipewire, WirePlumber, pipewire-pulse) in a runtime folder of its
// own, so that it meets neither the test services' PulseAudio nor a desktop's own server. Its
// pulse socket is `pulse_server()`.
class PrivatePipeWire {
 public:
  PrivatePipeWire() {
    for (const char* tool : {"pipewire", "wireplumber", "pipewire-pulse", "pw-cat", "pw-cli"}) {
      if (on_path(tool).empty()) {
        missing_ = tool;
        return;
      }
    }
    env_strings_ = {
        "XDG_RUNTIME_DIR=" + dir_.path().string(), "PIPEWIRE_RUNTIME_DIR=" + dir_.path().string(),
        "PULSE_RUNTIME_PATH=" + (dir_.path() / "pulse").string(), "PIPEWIRE_REMOTE=pipewire-0"};
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "XDG_RUNTIME_DIR" || key == "PIPEWIRE_RUNTIME_DIR" ||
          key == "PULSE_RUNTIME_PATH" || key == "PULSE_SERVER" || key == "PIPEWIRE_REMOTE") {
        continue;
      }
      env_strings_.push_back(entry);
    }
    for (auto& e : env_strings_) env_.push_back(e.data());
    env_.push_back(nullptr);
    fs::permissions(dir_.path(), fs::perms::owner_all);
    spawn({"pipewire"});
    if (!eventually([&] { return fs::exists(dir_.path() / "pipewire-0"); }, 5000ms, 50ms)) return;
    spawn({"wireplumber"});
    spawn({"pipewire-pulse"});
    platform::PulseRecordStreamFeed feed;
    ScopedPulseServer server(pulse_server());
    running_ = eventually([&] { return feed.record_streams().ok(); }, 10000ms, 50ms);
  }
  ~PrivatePipeWire() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      ::kill(*it, SIGTERM);
      ::waitpid(*it, nullptr, 0);
    }
  }
  PrivatePipeWire(const PrivatePipeWire&) = delete;
  PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

  // Why the server cannot run here, empty when it can.
  std::string unavailable() const {
    if (!missing_.empty())
      return missing_ + " is not installed (Debian: pipewire, pipewire-pulse, wireplumber)";
    if (!running_) return "the private PipeWire server did not start";
    return {};
  }
  std::string pulse_server() const { return "unix:" + (dir_.path() / "pulse" / "native").string(); }
  std::string runtime_dir() const { return dir_.path().string(); }

  // Starts `argv` (its first element found on PATH, unless it is a path) against this server.
  pid_t spawn(std::vector<std::string> argv) {
    std::string program = argv[0].find('/') == std::string::npos ? on_path(argv[0]) : argv[0];
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log =
        (dir_.path() / (fs::path(argv[0]).filename().string() + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), env_.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // Runs `argv` to its end; true on exit status 0.
  bool run(std::vector<std::string> argv) {
    pid_t pid = spawn(std::move(argv));
    if (pid <= 0) return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::erase(pids_, pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  void end(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::erase(pids_, pid);
  }

  // PULSE_SERVER pointed at a server for a scope.
  class ScopedPulseServer {
   public:
    explicit ScopedPulseServer(const std::string& server) {
      if (const char* saved = std::getenv("PULSE_SERVER")) saved_ = saved;
      ::setenv("PULSE_SERVER", server.c_str(), 1);
    }
    ~ScopedPulseServer() {
      if (saved_) {
        ::setenv("PULSE_SERVER", saved_->c_str(), 1);
      } else {
        ::unsetenv("PULSE_SERVER");
      }
    }

   private:
    std::optional<std::string> saved_;
  };

 private:
  TempDir dir_;
  std::string missing_;
  bool running_ = false;
  std::vector<std::string> env_strings_;
  std::vector<char*> env_;
  std::vector<pid_t> pids_;
};

// Under PipeWire a native recorder's stream carries no process id; its client does. A
// PulseAudio-protocol recorder is found by its stream's own.
TEST(PipeWireRecordStreams, NativeRecorderNamedLikeAMeetingApplicationIsFound) {
  PrivatePipeWire pipewire;
  if (auto why = pipewire.unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(
      pipewire.run({"pw-cli", "create-node", "adapter",
                    "{ factory.name=support.null-audio-sink media.class=Audio/Source/Virtual "
                    "node.name=pellix_pw_mic audio.position=MONO object.linger=true }"}));
  PrivatePipeWire::ScopedPulseServer server(pipewire.pulse_server());
  TempDir dir;
  const fs::path zoom = dir.path() / "zoom";
  fs::copy_file(on_path("pw-record").empty() ? on_path("pw-cat") : on_path("pw-record"), zoom);
  fs::permissions(zoom, fs::perms::owner_all);
  auto detector = real_detector();
  const pid_t recorder =
      pipewire.spawn({zoom.string(), "--record", "--target", "pellix_pw_mic", "/dev/null"});
  ASSERT_GT(recorder, 0);
  std::vector<app_lib::ProcessInfo> found;
  ASSERT_TRUE(eventually(
      [&] {
        found = detector->check_microphone_usage().value().using_processes;
        return !found.empty();
      },
      10000ms, 50ms));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(recorder));
  EXPECT_EQ(found[0].name, "Zoom");
  EXPECT_EQ(found[0].executable_path, fs::canonical(zoom).string());
  pipewire.end(recorder);
  EXPECT_TRUE(eventually([&] { return !detector->check_microphone_usage().value().is_in_use; },
                         10000ms, 50ms));

  // A PulseAudio-protocol recorder there: its client's credentials are the pulse server's, its
  // stream's own pid is its own.
  const fs::path obs = dir.path() / "obs";
  fs::copy_file("/usr/bin/pacat", obs);
  fs::permissions(obs, fs::perms::owner_all);
  const pid_t pulse_recorder =
      pipewire.spawn({obs.string(), "--record", "--raw", "--device=pellix_pw_mic", "/dev/null"});
  ASSERT_GT(pulse_recorder, 0);
  ASSERT_TRUE(eventually(
      [&] {
        found = detector->check_microphone_usage().value().using_processes;
        return !found.empty();
      },
      10000ms, 50ms));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (app_lib::ProcessInfo{static_cast<std::uint32_t>(pulse_recorder),
                                            "OBS Studio", fs::canonical(obs).string()}));
  pipewire.end(pulse_recorder);
}

// Under PipeWire the pulse server names a sandbox's application on its streams; a native
// PipeWire recorder's client carries its host id from the socket's credentials.
TEST(SandboxedRecordStreams, ThreeFlatpaksWithTheSameInnerPidUnderPipeWire) {
  if (!can_sandbox()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here (Debian: bubblewrap)";
  PrivatePipeWire pipewire;
  if (auto why = pipewire.unavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(
      pipewire.run({"pw-cli", "create-node", "adapter",
                    "{ factory.name=support.null-audio-sink media.class=Audio/Source/Virtual "
                    "node.name=pellix_pw_mic audio.position=MONO object.linger=true }"}));
  PrivatePipeWire::ScopedPulseServer server(pipewire.pulse_server());
  TempDir dir;
  const std::string pw_record = on_path("pw-record").empty() ? "pw-cat" : "pw-record";
  struct App {
    const char* app_id;
    const char* name;
    std::string program;
    std::vector<std::string> args;
  };
  const std::vector<App> apps = {
      {"us.zoom.Zoom", "zoom", "/usr/bin/pacat", {"--record", "--raw", "--device=pellix_pw_mic"}},
      {"com.slack.Slack",
       "slack",
       "/usr/bin/pacat",
       {"--record", "--raw", "--device=pellix_pw_mic"}},
      {"com.discordapp.Discord",
       "Discord",
       on_path(pw_record),
       {"--record", "--target", "pellix_pw_mic"}},
  };
  for (const auto& app : apps) {
    const fs::path folder = dir.path() / app.app_id;
    fs::create_directories(folder);
    std::ofstream(folder / "info") << "[Application]\nname=" << app.app_id << "\n";
    fs::copy_file(app.program, folder / app.name);
    auto args = app.args;
    args.push_back("/dev/null");
    ASSERT_GT(pipewire.spawn(
                  sandbox_argv(folder / "info", folder / app.name, pipewire.runtime_dir(), args)),
              0);
  }
  auto detector = real_detector();
  expect_sandboxed(wait_for_apps(*detector, 3), {"Discord", "Slack", "Zoom"});
}

TEST(PulseRecordStreams, NoSoundServerGivesAnErrorInTime) {
  const char* saved = std::getenv("PULSE_SERVER");
  std::string keep = saved ? saved : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/pellix/native", 1);
  platform::PulseRecordStreamFeed feed(std::chrono::milliseconds(500));
  const auto began = std::chrono::steady_clock::now();
  auto streams = feed.record_streams();
  if (saved)
    ::setenv("PULSE_SERVER", keep.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(streams.ok());
  EXPECT_EQ(streams.error().rfind("PulseAudio: ", 0), 0u) << streams.error();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

}  // namespace
}  // namespace monitor_test
