// CPU cost of one pass of the microphone monitor as the program runs it, against asking the
// sound server from a new process:
//   idle     MonitorLoop::pass over the program's detector with no meeting application
//            recording (measured first, before the meeting recorder starts)
//   meeting  MonitorLoop::pass over the program's detector (the record-stream consent store on
//            one kept PulseAudio connection, the streams' owners as the process table), with
//            the program's log (info level, to a file) and its hooks, while a recorder named like
//            a meeting application ("zoom", a copy of pacat) records: every pass finds it, looks
//            up its process and, once the meeting has begun, changes nothing
//   meeting_cycle  the same with the loop's sleep before each pass (5 ms here, through the
//            program's stop-token sleep), so that waking the thread counts as well
//   pactl    `pactl list source-outputs` started once (process start included), output to
//            /dev/null, while the meeting recorder records
// Each iteration's time is CPU time (manual time): for a pass the CPU of the calling thread, on
// which the PulseAudio client, the rules and the log writes run; for pactl the child's CPU from
// wait4 plus the calling thread's own for the spawn and the wait. After the runs it prints
// pactl/meeting and pactl/idle from the medians when --benchmark_repetitions asks for several,
// else from the single run (goal: at least 50x), and the meeting pass in microseconds (goal:
// under 1 ms). The recorder, the store and the loops are made once for the whole program, as in
// the program, so that repetitions measure the same steady state. A PulseAudio server is
// needed (scripts/lib/services.sh starts a private one); a setup that fails says why.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/thread_annotations.h"
#include "platform/record_stream_store.h"
#include "ratio_reporter.h"
#include "services/mic_monitor/pulse_mic_detector.h"
#include "services/mic_monitor_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cycles of the loop's own cycle per run (each sleeps 5 ms).
constexpr int kCycleIterations = 400;
// How long the recorder's stream may take to show on a loaded machine.
constexpr auto kStreamWait = 20s;

std::string errno_text(int error) { return std::strerror(error); }

// A copy of pacat named "zoom" recording into /dev/null while it lives.
class MeetingRecorder {
 public:
  // Empty when it records; else why not.
  std::string start(const fs::path& dir) {
    program_ = dir / "zoom";
    std::error_code ec;
    fs::copy_file("/usr/bin/pacat", program_, fs::copy_options::overwrite_existing, ec);
    if (ec) return "cannot copy /usr/bin/pacat to " + program_.string() + ": " + ec.message();
    fs::permissions(program_, fs::perms::owner_all, fs::perm_options::add, ec);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string a0 = program_.string(), a1 = "--record", a2 = "--raw";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    const int spawned = posix_spawn(&pid_, a0.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      return "cannot start the recorder " + a0 + ": " + errno_text(spawned);
    }
    return {};
  }
  // Empty while it runs; else how it ended.
  std::string ended() {
    if (pid_ <= 0) return "not started";
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return {};
    pid_ = -1;
    if (WIFEXITED(status))
      return "the recorder exited with status " + std::to_string(WEXITSTATUS(status));
    return "the recorder ended by signal " + std::to_string(WTERMSIG(status));
  }
  pid_t pid() const { return pid_; }
  ~MeetingRecorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  fs::path program_;
  pid_t pid_ = -1;
};

// Waits until the sound server lists a record stream of `pid` (empty answer) or says why not.
std::string wait_for_stream(MeetingRecorder& recorder) {
  platform::PulseRecordStreamFeed feed;
  const auto deadline = std::chrono::steady_clock::now() + kStreamWait;
  std::string last_error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto why = recorder.ended(); !why.empty()) return why;
    auto streams = feed.record_streams();
    if (streams.ok()) {
      last_error.clear();
      for (const auto& s : streams.value()) {
        if (s.pid && static_cast<pid_t>(*s.pid) == recorder.pid()) return {};
      }
    } else {
      last_error = streams.error();
    }
    std::this_thread::sleep_for(20ms);
  }
  return last_error.empty() ? "the recorder's stream did not appear within " +
                                  std::to_string(kStreamWait.count()) + " s"
                            : last_error;
}

// One monitor loop as the program makes it: its own store over its own connection.
struct ProgramLoop {
  std::unique_ptr<app_lib::MonitorLoop> loop;
  std::string error;  // why it could not be made

  explicit ProgramLoop(bool expect_meeting) {
    auto store = std::make_shared<platform::RecordStreamConsentStore>(
        std::make_unique<platform::PulseRecordStreamFeed>(), base::system_clock());
    if (auto root = store->open_root(); !root.ok()) {
      error = "the sound server cannot be asked: " + root.error();
      return;
    }
    app_lib::MonitorShared shared;
    shared.is_monitoring->store(true);
    app_lib::MonitorLoopHooks hooks;
    hooks.emit = [](const std::string&,
                    const nlohmann::json& payload) -> base::Status<std::string> {
      benchmark::DoNotOptimize(payload.dump());
      return base::ok();
    };
    auto recording = std::make_shared<std::atomic<bool>>(false);
    hooks.is_recording = [recording] { return recording->load(); };
    loop = std::make_unique<app_lib::MonitorLoop>(
        std::make_unique<app_lib::PulseMicDetector>(
            store, std::make_unique<platform::StreamOwnerLister>(store), base::system_clock()),
        shared, std::move(hooks));
    // The first passes begin the meeting (or find none); the runs measure the steady state.
    for (int i = 0; i < 3; ++i) loop->pass();
    bool in_use = false;
    {
      base::MutexLock lock(shared.status->mutex);
      in_use = shared.status->value.is_in_use;
    }
    if (expect_meeting && !in_use) error = "the meeting recorder was not detected";
    if (!expect_meeting && in_use) error = "a known application already uses the microphone";
  }
};

// What every run shares, made on first use and kept for the program's life: the log, then the
// idle loop, then (at the first meeting or pactl run) the recorder and the meeting loop.
struct Setup {
  std::string error;
  std::optional<MeetingRecorder> recorder;
  std::unique_ptr<ProgramLoop> idle, meeting;
  fs::path dir;

  Setup() {
    char templ[] = "/tmp/pellix-bench-XXXXXX";
    if (!::mkdtemp(templ)) {
      error = "cannot make a temporary directory: " + errno_text(errno);
      return;
    }
    dir = templ;
    // The program's log: info level into a file (not the terminal, which holds the table).
    if (auto logged = base::log::init(
            {.to_stdout = false, .file = dir / "pellix.log", .level = base::log::Level::info});
        !logged.ok()) {
      error = logged.error();
      return;
    }
    idle = std::make_unique<ProgramLoop>(false);
    if (!idle->error.empty()) error = idle->error;
  }
  // Starts the meeting once; empty when it runs, else why not.
  const std::string& start_meeting() {
    if (!error.empty() || recorder) return error;
    recorder.emplace();
    if (auto why = recorder->start(dir); !why.empty()) {
      error = why;
    } else if (auto gone = wait_for_stream(*recorder); !gone.empty()) {
      error = gone;
    } else {
      meeting = std::make_unique<ProgramLoop>(true);
      if (!meeting->error.empty()) error = meeting->error;
    }
    return error;
  }
  ~Setup() {
    base::log::shutdown();
    recorder.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The loop's own cycle: the sleep between passes (here 5 ms instead of 5 s, through the same
// stop-token sleep) and the pass, on one thread as the loop thread runs them, so that the CPU
// of waking up counts too.
void BM_Cycle(benchmark::State& state) {
  Setup& s = setup();
  if (!s.start_meeting().empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  app_lib::MonitorLoop& loop = *s.meeting->loop;
  std::stop_source stop;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    base::sleep_for(stop.get_token(), 5ms);
    const bool going = loop.pass();
    benchmark::DoNotOptimize(going);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void BM_Pass(benchmark::State& state, bool meeting) {
  Setup& s = setup();
  if (meeting) (void)s.start_meeting();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  if (!meeting && s.recorder) {
    state.SkipWithError("idle runs before the meeting (random interleaving is not supported)");
    return;
  }
  app_lib::MonitorLoop& loop = *(meeting ? s.meeting : s.idle)->loop;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const bool going = loop.pass();
    benchmark::DoNotOptimize(going);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void BM_Pactl(benchmark::State& state) {
  Setup& s = setup();
  if (!s.start_meeting().empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char a0[] = "pactl", a1[] = "list", a2[] = "source-outputs";
  char* argv[] = {a0, a1, a2, nullptr};
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    pid_t pid = 0;
    int status = 0;
    rusage child{};
    const int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ);
    if (spawned != 0) {
      state.SkipWithError(("cannot start pactl: " + errno_text(spawned)).c_str());
      break;
    }
    if (::wait4(pid, &status, 0, &child) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      const std::string why = "pactl failed (exit status " +
                              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
      state.SkipWithError(why.c_str());
      break;
    }
    const double own = thread_cpu_seconds() - before;
    state.SetIterationTime(own + seconds_of(child.ru_utime) + seconds_of(child.ru_stime));
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The figure of a run in nanoseconds of CPU per iteration (its median over repetitions when
// there were several). Every run here times itself by hand with the CPU it measured, and a manual
// time is what the reporter keeps as the run's real time.
double figure(const pellix_bench::RatioReporter& reporter, const std::string& name) {
  return reporter.real_ns(name + "/manual_time");
}

void print_ratios(const pellix_bench::RatioReporter& reporter) {
  if (!setup().error.empty()) std::printf("\nsetup failed: %s", setup().error.c_str());
  const double pactl = figure(reporter, "pactl");
  for (const char* pass_name : {"meeting", "meeting_cycle", "idle"}) {
    const std::string run = std::string(pass_name) == "meeting_cycle"
                                ? "meeting_cycle/iterations:" + std::to_string(kCycleIterations)
                                : pass_name;
    const double pass = figure(reporter, run);
    if (pass <= 0 || pactl <= 0) {
      std::printf("\npactl/%s: not measured", pass_name);
      continue;
    }
    std::printf("\npactl/%s: %.1fx cheaper in CPU (%.1f us against %.1f us; goal: at least 50x)",
                pass_name, pactl / pass, pass / 1e3, pactl / 1e3);
  }
  if (const double pass = figure(reporter, "meeting"); pass > 0) {
    std::printf("\nmeeting pass: %.1f us of CPU (goal: under 1000 us) %s", pass / 1e3,
                pass < 1e6 ? "met" : "NOT met");
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("idle", BM_Pass, false)->UseManualTime();
  benchmark::RegisterBenchmark("meeting", BM_Pass, true)->UseManualTime();
  benchmark::RegisterBenchmark("meeting_cycle", BM_Cycle)
      ->UseManualTime()
      ->Iterations(kCycleIterations);
  benchmark::RegisterBenchmark("pactl", BM_Pactl)->UseManualTime();
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
