// Cost of keeping one failed 30-second chunk (480,000 samples), per chunk:
//   encode     samples_to_s16le, the upload body
//   persist    write_chunk_file: encode the file form, write the temporary file, flush it to
//              stable storage, rename it into place
//   plain      the same file bytes written with one std::ofstream, no flush, no rename
// The ratios persist/plain and encode/plain are printed after the runs.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "services/recording_service/chunk_persistence.h"
#include "services/transcription_service.h"

namespace {

namespace fs = std::filesystem;

const std::vector<float>& chunk_samples() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(480'000);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.0287f);
    return s;
  }();
  return samples;
}

const fs::path& bench_dir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "pellix-bench-chunks-XXXXXX").string();
    return fs::path(::mkdtemp(templ.data()));
  }();
  return dir;
}

void BM_Encode(benchmark::State& state) {
  for (auto _ : state) {
    std::string bytes = app_lib::samples_to_s16le(chunk_samples());
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * chunk_samples().size() * 2));
}

void BM_Persist(benchmark::State& state) {
  const app_lib::ChunkStore store(bench_dir());
  const app_lib::PersistedChunk chunk{0, 1'700'000'000'000, chunk_samples(), {}};
  const auto id = app_lib::new_chunk_id();
  for (auto _ : state) {
    auto path = app_lib::write_chunk_file(store, id, chunk);
    if (!path.ok()) state.SkipWithError("write_chunk_file failed");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (20 + 4 * chunk_samples().size())));
}

void BM_Plain(benchmark::State& state) {
  const std::string bytes = app_lib::encode_persisted_chunk(
      app_lib::PersistedChunk{0, 1'700'000'000'000, chunk_samples(), {}});
  const fs::path path = bench_dir() / "plain.bin";
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Each step beside the plain write, wall time beside wall time (the writes wait for the disk).
void print_ratios(const pellix_bench::RatioReporter& reporter) {
  const double plain = reporter.real_ns("plain/real_time");
  std::printf("\n%-10s %14s\n", "step", "time / plain");
  for (const char* step : {"encode", "persist"}) {
    const double time = reporter.real_ns(std::string(step) + "/real_time");
    std::printf("%-10s %13.2fx\n", step, plain > 0 ? time / plain : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("encode", BM_Encode)->UseRealTime();
  benchmark::RegisterBenchmark("persist", BM_Persist)->UseRealTime();
  benchmark::RegisterBenchmark("plain", BM_Plain)->UseRealTime();
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratios(reporter);
  std::filesystem::remove_all(bench_dir());
  benchmark::Shutdown();
  return 0;
}
