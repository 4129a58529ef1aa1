// RatioReporter: the console table of Google Benchmark, plus each run's real time per
// iteration kept by name (without "/real_time"), so that a program can print ratios of its
// runs after the table. Used on the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace pellix_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (const auto at = name.find("/real_time"); at != std::string::npos) name.erase(at);
      times_[name] = run.GetAdjustedRealTime();
    }
  }

  // The time of the run of that name, 0 when it did not run.
  double time_of(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace pellix_bench
