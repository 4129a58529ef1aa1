// Serving cost of the compiled front end, per request:
//   lookup  AssetTable::contains (hash the key once, compare one key)
//   table   AssetTable::get (lookup, then brotli-decompress into a fresh buffer)
//   served  AssetServer::serve as the program serves: lookup, decode into a pooled buffer that
//           comes back when the answer is let go, content type and page policy
//   map     std::unordered_map<std::string, bytes> lookup of already decompressed files, plus
//           the copy into a response buffer that every request owns
//   tool    brotli on the same stored stream: the CPU of the child per decode, without its
//           process start-up. Each iteration runs `brotli -t` (which decodes each stream in
//           full and writes nothing) twice, once over the stream and once over K + 1 copies of
//           it in one process, and takes the difference of the two children's CPU (user +
//           system, from wait4) over K: what one more decode costs.
// for the smallest, the median and the largest asset of the build, and its largest script.
// Ratios are printed after the runs, CPU beside CPU (the tool's figure is its manual time);
// for the script also the decode throughput of `served` beside that of the tool.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "assets/asset_server.h"
#include "assets/embedded.h"
#include "ratio_reporter.h"

extern char** environ;

namespace assets::generated {
extern const AssetTableData front_end;
}

namespace {

using assets::embedded_asset_table;
using Bytes = std::vector<std::uint8_t>;

struct Sample {
  std::string label;
  std::string key;
  std::size_t size = 0;
  std::string stored_path;  // the stored brotli stream, written out for the tool
};

std::vector<Sample>& samples() {
  static std::vector<Sample> s = [] {
    std::vector<std::pair<std::size_t, std::string>> by_size;
    for (const auto& asset : assets::generated::front_end.assets) {
      by_size.emplace_back(asset.original_size, std::string(asset.key));
    }
    std::sort(by_size.begin(), by_size.end());
    std::vector<Sample> out;
    if (by_size.empty()) return out;
    std::vector<std::pair<const char*, std::size_t>> picks = {
        {"small", 0}, {"medium", by_size.size() / 2}, {"large", by_size.size() - 1}};
    for (std::size_t i = by_size.size(); i-- > 0;) {
      const std::string& key = by_size[i].second;
      if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
        picks.emplace_back("script", i);
        break;
      }
    }
    const auto dir =
        std::filesystem::temp_directory_path() / ("pellix-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& [label, index] : picks) {
      Sample sample{label, by_size[index].second, by_size[index].first,
                    (dir / label).string() + ".br"};
      for (const auto& asset : assets::generated::front_end.assets) {
        if (asset.key != sample.key) continue;
        std::ofstream(sample.stored_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(asset.compressed),
                   static_cast<std::streamsize>(asset.compressed_size));
      }
      out.push_back(std::move(sample));
    }
    return out;
  }();
  return s;
}

const std::unordered_map<std::string, Bytes>& decompressed_map() {
  static const auto map = [] {
    std::unordered_map<std::string, Bytes> m;
    for (const auto& [key, bytes] : embedded_asset_table().iter())
      m.emplace(std::string(key), bytes);
    return m;
  }();
  return map;
}

void BM_Table(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  for (auto _ : state) {
    auto bytes = embedded_asset_table().get(s.key);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void BM_Lookup(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  for (auto _ : state) benchmark::DoNotOptimize(embedded_asset_table().contains(s.key));
}

void BM_Served(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  static const assets::AssetServer server(embedded_asset_table(), {{"default-src", "'self'"}});
  for (auto _ : state) {
    auto served = server.serve(s.key);
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

void BM_Map(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  const auto& map = decompressed_map();
  if (map.find(s.key) == map.end()) {
    state.SkipWithError("the asset does not decompress");
    return;
  }
  for (auto _ : state) {
    const Bytes& stored = map.find(s.key)->second;
    Bytes response(stored.begin(), stored.end());
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

// The CPU seconds (user + system) of one `brotli -t` over `copies` copies of `path`; none when
// it cannot run or fails.
std::optional<double> tool_cpu_seconds(posix_spawn_file_actions_t* actions, const std::string& path,
                                       std::size_t copies) {
  std::vector<std::string> args = {"brotli", "-t"};
  for (std::size_t i = 0; i < copies; ++i) args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "brotli", actions, nullptr, argv.data(), environ) != 0)
    return std::nullopt;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_Tool(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Enough extra decodes that they outweigh the start-up's jitter: about 8 MiB of output.
  const std::size_t extra =
      std::clamp<std::size_t>((8u << 20) / std::max<std::size_t>(s.size, 1), 8, 2000);
  for (auto _ : state) {
    const auto one = tool_cpu_seconds(&actions, s.stored_path, 1);
    const auto many = tool_cpu_seconds(&actions, s.stored_path, extra + 1);
    if (!one || !many) {
      state.SkipWithError("brotli -t failed or is not installed");
      break;
    }
    state.SetIterationTime(std::max(0.0, (*many - *one) / static_cast<double>(extra)));
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

// The ratios, after the console table: CPU per request beside CPU per request.
void print_ratios(const pellix_bench::RatioReporter& reporter) {
  std::printf("\n%-8s %10s %12s %14s %14s %14s\n", "asset", "bytes", "lookup ns", "table/map",
              "served/table", "tool/served");
  for (const Sample& s : samples()) {
    const double table = reporter.cpu_ns("table/" + s.label),
                 map = reporter.cpu_ns("map/" + s.label),
                 tool = reporter.real_ns("tool/" + s.label + "/iterations:10/manual_time"),
                 served = reporter.cpu_ns("served/" + s.label),
                 lookup = reporter.cpu_ns("lookup/" + s.label);
    std::printf("%-8s %10zu %12.1f %13.2fx %13.2fx %13.2fx\n", s.label.c_str(), s.size, lookup,
                map > 0 ? table / map : 0.0, table > 0 ? served / table : 0.0,
                served > 0 ? tool / served : 0.0);
    if (s.label == "script" && served > 0 && tool > 0) {
      // Times are in nanoseconds per request: bytes per nanosecond is GB/s.
      std::printf(
          "\nlargest script %s: served %.0f MB/s, brotli %.0f MB/s (CPU, start-up left out), "
          "ratio %.2f (goal >= 1)\n",
          s.key.c_str(), s.size / served * 1000.0, s.size / tool * 1000.0, tool / served);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (samples().empty()) {
    std::fprintf(stderr, "bench_assets: the compiled table is empty\n");
    return 1;
  }
  for (std::size_t i = 0; i < samples().size(); ++i) {
    const std::string& label = samples()[i].label;
    benchmark::RegisterBenchmark(("lookup/" + label).c_str(), BM_Lookup, i);
    benchmark::RegisterBenchmark(("table/" + label).c_str(), BM_Table, i);
    benchmark::RegisterBenchmark(("served/" + label).c_str(), BM_Served, i);
    benchmark::RegisterBenchmark(("map/" + label).c_str(), BM_Map, i);
    // A fixed count: each iteration is two tool runs, however small the decode it measures.
    benchmark::RegisterBenchmark(("tool/" + label).c_str(), BM_Tool, i)
        ->UseManualTime()
        ->Iterations(10);
  }
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  std::filesystem::remove_all(std::filesystem::path(samples().front().stored_path).parent_path());
  benchmark::Shutdown();
  return 0;
}
