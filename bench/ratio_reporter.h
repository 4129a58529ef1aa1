// RatioReporter: the console table of Google Benchmark, plus the figures of every run kept by
// its full name, so that a program can print ratios of its runs after the table.
//
// Names are the run names of the table without an aggregate's suffix ("BM_Serve/small",
// "BM_Spawn/real_time"). With --benchmark_repetitions a run has several rows: its repetitions
// and its aggregates ("_mean", "_median", "_stddev", "_cv"). A figure is then the median
// aggregate (the steadiest on a busy machine), else the median of the repetitions; spread rows
// (stddev, cv) are never taken for a time. Times are per iteration in nanoseconds, whatever unit
// the table prints. Compare CPU with CPU: a benchmark that times work in a child process must
// count the child's CPU itself (a manual time or a counter), since the process CPU clock of
// Google Benchmark sees only this process. Used on the benchmark's main thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace pellix_bench {

struct RunFigures {
  double real_ns = 0;  // wall time per iteration
  double cpu_ns = 0;   // CPU time per iteration (the process CPU clock, or the manual time)
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) record(run);
  }

  // Keeps one row. Public so that tests can feed rows without running benchmarks.
  void record(const Run& run) {
    if (run.error_occurred) return;
    const std::string name = run.run_name.str();
    if (run.run_type == Run::RT_Aggregate) {
      if (run.aggregate_unit != benchmark::StatisticUnit::kTime) return;
      if (run.aggregate_name != "median" && run.aggregate_name != "mean") return;
      aggregates_[name][run.aggregate_name] = figures_of(run);
      return;
    }
    repetitions_[name].push_back(figures_of(run));
  }

  bool has(const std::string& name) const {
    return aggregates_.contains(name) || repetitions_.contains(name);
  }

  // The figures of the run of that name (zeros when it did not run).
  RunFigures figures(const std::string& name) const {
    if (auto it = aggregates_.find(name); it != aggregates_.end()) {
      if (auto m = it->second.find("median"); m != it->second.end()) return m->second;
    }
    if (auto it = repetitions_.find(name); it != repetitions_.end() && !it->second.empty()) {
      return median(it->second);
    }
    if (auto it = aggregates_.find(name); it != aggregates_.end()) {
      if (auto m = it->second.find("mean"); m != it->second.end()) return m->second;
    }
    return {};
  }

  double cpu_ns(const std::string& name) const { return figures(name).cpu_ns; }
  double real_ns(const std::string& name) const { return figures(name).real_ns; }

  // CPU of `name` over CPU of `baseline`; 0 when either is missing.
  double cpu_ratio(const std::string& name, const std::string& baseline) const {
    const double base = cpu_ns(baseline);
    return base > 0 ? cpu_ns(name) / base : 0.0;
  }

 private:
  static RunFigures figures_of(const Run& run) {
    const double to_ns = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    return {run.GetAdjustedRealTime() * to_ns, run.GetAdjustedCPUTime() * to_ns};
  }

  static double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  static RunFigures median(const std::vector<RunFigures>& rows) {
    std::vector<double> real, cpu;
    for (const RunFigures& r : rows) {
      real.push_back(r.real_ns);
      cpu.push_back(r.cpu_ns);
    }
    return {median_of(real), median_of(cpu)};
  }

  std::map<std::string, std::map<std::string, RunFigures>> aggregates_;
  std::map<std::string, std::vector<RunFigures>> repetitions_;
};

}  // namespace pellix_bench
