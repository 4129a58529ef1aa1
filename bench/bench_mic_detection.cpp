// CPU cost of one microphone-use detection pass, against asking the sound server from a new
// process:
//   meeting    PulseMicDetector::check_microphone_usage as the program makes it: the
//              record-stream consent store (one PulseAudio query on the kept connection, the
//              history update) and the streams' owners as the process table, while a recorder
//              named like a meeting application ("zoom", a copy of pacat) records, so that every
//              pass looks up its process
//   meeting_proc_scan  the same pass over a listing of all of /proc, as the pass was made before
//   idle       the program's pass with no meeting application recording
//   pactl      `pactl list short source-outputs` started once (process start included), output
//              to /dev/null
// Each iteration's time is CPU time (manual time): for a pass the CPU of the calling thread,
// on which the PulseAudio client runs; for pactl the child's CPU from wait4 plus the calling
// thread's own for the spawn and the wait. The ratios pactl/meeting and pactl/idle are
// printed after the runs from the medians when --benchmark_repetitions asks for several, else
// from the single run; the goal is at least 10. A PulseAudio server is needed
// (scripts/lib/services.sh starts a private one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/process_lister.h"
#include "platform/record_stream_store.h"
#include "ratio_reporter.h"
#include "services/mic_monitor/pulse_mic_detector.h"

extern char** environ;

namespace {

// A copy of pacat named "zoom" recording into /dev/null while it lives.
class MeetingRecorder {
 public:
  MeetingRecorder() {
    char templ[] = "/tmp/pellix-bench-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    program_ = dir_ + "/zoom";
    const std::string copy = "cp /usr/bin/pacat " + program_;
    if (std::system(copy.c_str()) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string a0 = program_, a1 = "--record", a2 = "--raw";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    if (posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::usleep(300'000);
  }
  ~MeetingRecorder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!program_.empty()) ::unlink(program_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }

 private:
  std::string dir_, program_;
  pid_t pid_ = -1;
};

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_of(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

enum class Recording { meeting, nothing };
enum class Processes { stream_owners, all_of_proc };

void BM_Pass(benchmark::State& state, Recording recording, Processes processes) {
  std::unique_ptr<MeetingRecorder> meeting;
  if (recording == Recording::meeting) meeting = std::make_unique<MeetingRecorder>();
  auto store = std::make_shared<platform::RecordStreamConsentStore>(
      std::make_unique<platform::PulseRecordStreamFeed>(), base::system_clock());
  std::unique_ptr<platform::ProcessLister> lister;
  if (processes == Processes::all_of_proc) {
    lister = std::make_unique<platform::ProcProcessLister>();
  } else {
    lister = std::make_unique<platform::StreamOwnerLister>(store);
  }
  app_lib::PulseMicDetector detector(store, std::move(lister));
  if (!store->open_root().ok()) {
    state.SkipWithError("no PulseAudio server");
    return;
  }
  if (recording == Recording::meeting && !detector.check_microphone_usage().value().is_in_use) {
    state.SkipWithError("the meeting recorder was not detected");
    return;
  }
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    auto status = detector.check_microphone_usage();
    benchmark::DoNotOptimize(status);
    state.SetIterationTime(thread_cpu_seconds() - before);
  }
}

void BM_Pactl(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char a0[] = "pactl", a1[] = "list", a2[] = "short", a3[] = "source-outputs";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    pid_t pid = 0;
    int status = 0;
    rusage child{};
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ) != 0 ||
        ::wait4(pid, &status, 0, &child) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pactl failed");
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
  const double pactl = figure(reporter, "pactl");
  for (const char* pass_name : {"meeting", "meeting_proc_scan", "idle"}) {
    const double pass = figure(reporter, pass_name);
    if (pass <= 0 || pactl <= 0) {
      std::printf("\npactl/%s: not measured (no PulseAudio server?)", pass_name);
      continue;
    }
    std::printf("\npactl/%s: %.1fx in CPU (%.1f us against %.1f us; goal: at least 10x)", pass_name,
                pactl / pass, pass / 1e3, pactl / 1e3);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("meeting", BM_Pass, Recording::meeting, Processes::stream_owners)
      ->UseManualTime();
  benchmark::RegisterBenchmark("meeting_proc_scan", BM_Pass, Recording::meeting,
                               Processes::all_of_proc)
      ->UseManualTime();
  benchmark::RegisterBenchmark("idle", BM_Pass, Recording::nothing, Processes::stream_owners)
      ->UseManualTime();
  benchmark::RegisterBenchmark("pactl", BM_Pactl)->UseManualTime();
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
