// Cost of the capture path per 10 ms block (48 kHz stereo, 480 frames):
//   callback    what the host's data callback does: 16-bit to float, down-mix to mono, queue
//               in the lock-free ring (I16 and F32 input)
//   path        the callback plus the publisher's share: pop the block and publish it on the
//               broadcast, one receiver reading it
//   broadcast   publish and receive of a ready 480-sample block alone
//   memcpy      a plain copy of the same input bytes, the baseline of each ratio
// After the Google Benchmark table, the callback's and the path's median and 99th percentile
// (timed block by block) are printed beside memcpy's, as ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "audio/core.h"

namespace {

namespace core = app_lib::audio_core;
constexpr std::size_t kFrames = 480;
constexpr std::uint16_t kChannels = 2;

std::vector<std::int16_t> i16_input() {
  std::vector<std::int16_t> in(kFrames * kChannels);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  return in;
}
std::vector<float> f32_input() {
  std::vector<float> in(kFrames * kChannels);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 200) / 100.0f - 1.0f;
  return in;
}

void BM_CallbackI16(benchmark::State& state) {
  core::CaptureQueue queue(kChannels);
  auto in = i16_input();
  for (auto _ : state) {
    queue.push(in.data(), in.size());
    state.PauseTiming();
    queue.pop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CallbackI16);

void BM_CallbackF32(benchmark::State& state) {
  core::CaptureQueue queue(kChannels);
  auto in = f32_input();
  for (auto _ : state) {
    queue.push(in.data(), in.size());
    state.PauseTiming();
    queue.pop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CallbackF32);

void BM_PathI16(benchmark::State& state) {
  core::CaptureQueue queue(kChannels);
  core::SampleSender tx(core::CAPTURE_BROADCAST_CAPACITY);
  auto rx = tx.subscribe();
  auto in = i16_input();
  for (auto _ : state) {
    queue.push(in.data(), in.size());
    tx.send(std::move(*queue.pop()));
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_PathI16);

void BM_BroadcastPublishReceive(benchmark::State& state) {
  core::SampleSender tx(core::CAPTURE_BROADCAST_CAPACITY);
  auto rx = tx.subscribe();
  const core::SampleBlock block(kFrames, 0.5f);
  for (auto _ : state) {
    tx.send(block);
    benchmark::DoNotOptimize(rx.try_recv());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFrames * sizeof(float)));
}
BENCHMARK(BM_BroadcastPublishReceive);

void BM_MemcpyBlockBytes(benchmark::State& state) {
  auto in = i16_input();
  std::vector<std::int16_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(std::int16_t));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(std::int16_t)));
}
BENCHMARK(BM_MemcpyBlockBytes);

// Per-block times in nanoseconds of `n` runs of `step`, sorted.
template <class F>
std::vector<double> time_blocks(std::size_t n, F step) {
  std::vector<double> ns(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    ns[i] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  std::sort(ns.begin(), ns.end());
  return ns;
}

void print_percentiles() {
  constexpr std::size_t kBlocks = 50'000;
  auto in = i16_input();
  std::vector<std::int16_t> out(in.size());
  core::CaptureQueue queue(kChannels);
  core::SampleSender tx(core::CAPTURE_BROADCAST_CAPACITY);
  auto rx = tx.subscribe();

  auto copy = time_blocks(kBlocks, [&] {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(std::int16_t));
    benchmark::DoNotOptimize(out.data());
  });
  auto callback = time_blocks(kBlocks, [&] {
    queue.push(in.data(), in.size());
    queue.pop();  // timed too: keeps the ring from filling; see the table for push alone
  });
  auto path = time_blocks(kBlocks, [&] {
    queue.push(in.data(), in.size());
    tx.send(std::move(*queue.pop()));
    benchmark::DoNotOptimize(rx.try_recv());
  });
  auto at = [](const std::vector<double>& v, double q) {
    return v[static_cast<std::size_t>(q * (v.size() - 1))];
  };
  std::printf("\nper 10 ms block (480 stereo I16 frames), %zu blocks:\n", kBlocks);
  std::printf("%-28s %10s %10s %12s %12s\n", "", "median ns", "p99 ns", "median/copy", "p99/copy");
  for (auto [name, v] :
       {std::pair{"memcpy of the input", &copy}, std::pair{"callback (+ pop)", &callback},
        std::pair{"callback + publish + recv", &path}}) {
    std::printf("%-28s %10.0f %10.0f %12.1f %12.1f\n", name, at(*v, 0.5), at(*v, 0.99),
                at(*v, 0.5) / at(copy, 0.5), at(*v, 0.99) / at(copy, 0.99));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_percentiles();
  return 0;
}
