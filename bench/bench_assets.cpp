// Serving cost of the compiled front end, per request:
//   lookup  AssetTable::contains (hash the key once, compare one key)
//   table   AssetTable::get (lookup, then brotli-decompress into a fresh buffer)
//   served  AssetServer::serve as the program serves: lookup, decode into a pooled buffer that
//           comes back when the answer is let go, content type and page policy
//   map     std::unordered_map<std::string, bytes> lookup of already decompressed files, plus
//           the copy into a response buffer that every request owns
//   tool    `brotli -d` started on the same stored stream (process start included)
// for the smallest, the median and the largest asset of the build, and its largest script.
// Ratios are printed after the runs; for the script also the decode throughput of `served`
// beside that of the tool (which starts cold, as a process does).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    const auto dir = std::filesystem::temp_directory_path() / ("pellix-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& [label, index] : picks) {
      Sample sample{label, by_size[index].second, by_size[index].first, (dir / label).string() + ".br"};
      for (const auto& asset : assets::generated::front_end.assets) {
        if (asset.key != sample.key) continue;
        std::ofstream(sample.stored_path, std::ios::binary)
            .write(reinterpret_cast<const char*>(asset.compressed), static_cast<std::streamsize>(asset.compressed_size));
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
    for (const auto& [key, bytes] : embedded_asset_table().iter()) m.emplace(std::string(key), bytes);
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

void BM_Tool(benchmark::State& state, std::size_t which) {
  const Sample& s = samples().at(which);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string path = s.stored_path;
  char* argv[] = {const_cast<char*>("brotli"), const_cast<char*>("-d"), const_cast<char*>("-c"), path.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("brotli -d failed or is not installed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size));
}

// The ratios, after the console table.
void print_ratios(const pellix_bench::RatioReporter& reporter) {
  std::printf("\n%-8s %10s %12s %14s %14s %14s\n", "asset", "bytes", "lookup ns", "table/map",
              "served/table", "tool/served");
  for (const Sample& s : samples()) {
    const double table = reporter.time_of("table/" + s.label), map = reporter.time_of("map/" + s.label),
                 tool = reporter.time_of("tool/" + s.label), served = reporter.time_of("served/" + s.label),
                 lookup = reporter.time_of("lookup/" + s.label);
    std::printf("%-8s %10zu %12.1f %13.2fx %13.2fx %13.1fx\n", s.label.c_str(), s.size, lookup,
                map > 0 ? table / map : 0.0, table > 0 ? served / table : 0.0,
                served > 0 ? tool / served : 0.0);
    if (s.label == "script" && served > 0 && tool > 0) {
      // Times are in nanoseconds per request: bytes per nanosecond is GB/s.
      std::printf("\nlargest script %s: served %.0f MB/s, brotli -d %.0f MB/s, ratio %.1f (goal >= 1)\n",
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
    benchmark::RegisterBenchmark(("tool/" + label).c_str(), BM_Tool, i)->UseRealTime();
  }
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  std::filesystem::remove_all(std::filesystem::path(samples().front().stored_path).parent_path());
  benchmark::Shutdown();
  return 0;
}
