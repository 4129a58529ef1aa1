// Cost of one microphone-use detection pass, against asking the sound server from a new process:
//   meeting WindowsMicDetector::check_microphone_usage over the record-stream consent store (one
//           PulseAudio query on the kept connection, the history update), a full /proc scan and
//           the rules, while a recorder named like a meeting application ("zoom", a copy of
//           pacat) records, so that every pass looks up its process
//   idle    the same pass with no meeting application recording (no process lookup needed)
//   pactl   `pactl list short source-outputs` started once (process start included), output to
//           /dev/null
// Both need a PulseAudio server (scripts/lib/services.sh starts a private one). The ratio
// pactl/meeting and pactl/idle are printed after the runs; the goal is at least 10.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/process_lister.h"
#include "platform/record_stream_store.h"
#include "services/platform/windows_mic_detector.h"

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

void BM_Pass(benchmark::State& state) {
  std::unique_ptr<MeetingRecorder> meeting;
  if (state.range(0) == 1) meeting = std::make_unique<MeetingRecorder>();
  auto store = std::make_shared<platform::RecordStreamConsentStore>(std::make_unique<platform::PulseRecordStreamFeed>(),
                                                                    base::system_clock());
  app_lib::WindowsMicDetector detector(store, std::make_unique<platform::ProcProcessLister>());
  if (!store->open_root().ok()) {
    state.SkipWithError("no PulseAudio server");
    return;
  }
  if (state.range(0) == 1 && !detector.check_microphone_usage().value().is_in_use) {
    state.SkipWithError("the meeting recorder was not detected");
    return;
  }
  for (auto _ : state) {
    auto status = detector.check_microphone_usage();
    benchmark::DoNotOptimize(status);
  }
}

void BM_Pactl(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char a0[] = "pactl", a1[] = "list", a2[] = "short", a3[] = "source-outputs";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "pactl", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("pactl failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find('/'));
      times_[name] = run.GetAdjustedRealTime();
    }
  }
  void print_ratio() const {
    auto pactl = times_.find("pactl");
    for (const char* pass_name : {"meeting", "idle"}) {
      auto pass = times_.find(pass_name);
      if (pass == times_.end() || pactl == times_.end() || pass->second <= 0) {
        std::printf("\npactl/%s: not measured (no PulseAudio server?)", pass_name);
        continue;
      }
      std::printf("\npactl/%s: %.1fx (goal: at least 10x)", pass_name, pactl->second / pass->second);
    }
    std::printf("\n");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("meeting", BM_Pass)->Arg(1)->UseRealTime();
  benchmark::RegisterBenchmark("idle", BM_Pass)->Arg(0)->UseRealTime();
  benchmark::RegisterBenchmark("pactl", BM_Pactl)->UseRealTime();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio();
  benchmark::Shutdown();
  return 0;
}
