// The ratio reporter over the rows Google Benchmark hands it: repetitions, their aggregates and
// runs in other time units.
#include "ratio_reporter.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using BenchRun = benchmark::BenchmarkReporter::Run;

// A row of `name` whose one iteration took `real` and `cpu` in `unit`.
BenchRun row(const std::string& function, const std::string& time_type, double real, double cpu,
             benchmark::TimeUnit unit = benchmark::kNanosecond) {
  BenchRun run;
  run.run_name.function_name = function;
  run.run_name.time_type = time_type;
  run.iterations = 1;
  run.time_unit = unit;
  // Accumulated times are in seconds.
  run.real_accumulated_time = real / benchmark::GetTimeUnitMultiplier(unit);
  run.cpu_accumulated_time = cpu / benchmark::GetTimeUnitMultiplier(unit);
  return run;
}

BenchRun aggregate(BenchRun run, const std::string& name,
                   benchmark::StatisticUnit unit = benchmark::kTime) {
  run.run_type = BenchRun::RT_Aggregate;
  run.aggregate_name = name;
  run.aggregate_unit = unit;
  return run;
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
  }
  std::ostringstream out;
  pellix_bench::RatioReporter reporter;
};

TEST_F(ReporterTest, RepeatedRunsTakeTheMedianAndIgnoreTheSpreadRows) {
  // As --benchmark_repetitions=3 reports a run: three repetitions, then mean, median, stddev
  // and cv. The spread rows come last and must not replace a time.
  std::vector<BenchRun> rows = {row("tool", "real_time", 900, 10),
                                row("tool", "real_time", 1000, 12),
                                row("tool", "real_time", 5000, 11)};
  for (BenchRun& r : rows) r.repetitions = 3;
  reporter.ReportRuns(rows);
  reporter.ReportRuns(
      {aggregate(row("tool", "real_time", 2300, 11), "mean"),
       aggregate(row("tool", "real_time", 1000, 11), "median"),
       aggregate(row("tool", "real_time", 2300, 1), "stddev"),
       aggregate(row("tool", "real_time", 0.9, 0.08), "cv", benchmark::kPercentage)});
  EXPECT_DOUBLE_EQ(reporter.real_ns("tool/real_time"), 1000);
  EXPECT_DOUBLE_EQ(reporter.cpu_ns("tool/real_time"), 11);
  // The full name is the key: "tool" alone is another run, which did not run.
  EXPECT_FALSE(reporter.has("tool"));
  EXPECT_DOUBLE_EQ(reporter.cpu_ns("tool"), 0);
  EXPECT_NE(out.str().find("tool/real_time_median"), std::string::npos);
}

TEST_F(ReporterTest, RepetitionsWithoutAggregatesGiveTheirOwnMedian) {
  reporter.ReportRuns({row("served/small", "", 30, 30), row("served/small", "", 10, 10),
                       row("served/small", "", 20, 20), row("served/small", "", 99, 99)});
  EXPECT_DOUBLE_EQ(reporter.cpu_ns("served/small"), 25);
}

TEST_F(ReporterTest, RatiosCompareCpuWithCpuAcrossTimeUnits) {
  reporter.ReportRuns({row("pass", "", 3, 1.5, benchmark::kMicrosecond),
                       row("spawn", "", 4, 0.5, benchmark::kMillisecond)});
  EXPECT_DOUBLE_EQ(reporter.cpu_ns("pass"), 1500);
  EXPECT_DOUBLE_EQ(reporter.cpu_ns("spawn"), 500'000);
  EXPECT_DOUBLE_EQ(reporter.cpu_ratio("spawn", "pass"), 500'000.0 / 1500);
  EXPECT_DOUBLE_EQ(reporter.cpu_ratio("spawn", "missing"), 0);
}

TEST_F(ReporterTest, FailedRunsAreLeftOut) {
  BenchRun failed = row("tool", "", 5, 5);
  failed.error_occurred = true;
  reporter.ReportRuns({failed});
  EXPECT_FALSE(reporter.has("tool"));
}

}  // namespace
