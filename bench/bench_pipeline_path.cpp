// CPU of the recording pipeline's path per recorded minute, beside the least work that path must
// do, in one run. The path: two 48 kHz stereo F32 sources delivered in 100 ms buffers (the
// capture stream's fragment) with their capture times, each through the capture queue (down-mix
// and ring), the broadcast, and the pipeline core (conversion to 16 kHz, placement, mixing,
// level, silence, 30-second chunks). The floor: the same buffers down-mixed, converted by the
// same band-limited converters into scratch space, and added at the same weights into a
// 30-second buffer that is handed on whole; nothing else. Their ratio is what the path costs above
// its arithmetic: copies, queues, bookkeeping.
//
// Two shapes of delivery:
//   lockstep  both sources deliver every 100 ms, at the same instants
//   behind    the system source's buffers come 2 s after those of the microphone (its capture
//             times say so: a source of large latency), so the microphone's samples wait up to
//             2 s for their mix
// The table is Google Benchmark's (one iteration: one recorded minute); the ratios follow it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_processing.h"
#include "audio/core.h"
#include "audio/resampler.h"
#include "ratio_reporter.h"
#include "services/recording_service/pipeline_core.h"

namespace {

using namespace app_lib::recording_service;
namespace core = app_lib::audio_core;
namespace ap = app_lib::audio_processing;

constexpr int kRate = 48'000;
constexpr int kSeconds = 60;
constexpr std::size_t kBufferFrames = 4'800;  // 100 ms
constexpr std::size_t kBuffers = kSeconds * 10;
constexpr int kBehindBuffers = 20;  // 2 s

enum Shape { lockstep = 0, behind = 1 };

// A minute of a stereo tone, both channels alike.
std::vector<float> stereo_tone(double hz, float amp) {
  std::vector<float> out(static_cast<std::size_t>(kSeconds) * kRate * 2);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const float v = amp * static_cast<float>(
                              std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

const std::vector<float>& mic_input() {
  static const auto v = stereo_tone(440.0, 0.5f);
  return v;
}
const std::vector<float>& system_input() {
  static const auto v = stereo_tone(997.0, 0.4f);
  return v;
}

const float* buffer_at(const std::vector<float>& input, std::size_t k) {
  return input.data() + k * kBufferFrames * 2;
}

// The buffers that come at tick k (every 100 ms): the microphone's k-th, and the system's
// k-th or, behind, its (k - 20)-th. A negative index: none. Both run on from minute to minute
// over the same input.
long system_index(Shape shape, std::size_t k) {
  return shape == behind ? static_cast<long>(k) - kBehindBuffers : static_cast<long>(k);
}

void BM_Path(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto& mic = mic_input();
  const auto& sys = system_input();
  // One recording that goes on from one iteration to the next: the queues, channels and core
  // are made once, as a recording makes them once.
  core::CaptureQueue mic_queue(2), sys_queue(2);
  core::SampleSender mic_tx(core::CAPTURE_BROADCAST_CAPACITY);
  core::SampleSender sys_tx(core::CAPTURE_BROADCAST_CAPACITY);
  auto mic_rx = mic_tx.subscribe();
  auto sys_rx = sys_tx.subscribe();
  const SteadyTime start{};
  PipelineCore pipeline(PipelineCore::Config{kRate, kRate, start, true, true});
  const auto tick = std::chrono::milliseconds(100);
  auto now = start;
  std::size_t k = 0, samples_out = 0;
  for (auto _ : state) {
    for (const std::size_t end = k + kBuffers; k < end; ++k) {
      now += tick;
      mic_queue.push(buffer_at(mic, k % kBuffers), kBufferFrames * 2, now - tick);
      if (const long s = system_index(shape, k); s >= 0) {
        sys_queue.push(buffer_at(sys, static_cast<std::size_t>(s) % kBuffers), kBufferFrames * 2,
                       start + tick * s);
      }
      while (auto block = mic_queue.pop()) mic_tx.send(std::move(*block));
      while (auto block = sys_queue.pop()) sys_tx.send(std::move(*block));
      for (auto [rx, source] :
           {std::pair{&mic_rx, CaptureSource::mic}, std::pair{&sys_rx, CaptureSource::system}}) {
        bool first = true;
        for (auto got = rx->try_recv(); got.ok(); got = rx->try_recv(), first = false) {
          pipeline.receive(source, got.value->samples, first, now, got.value->captured_at);
        }
        pipeline.activity_step(source, now);
      }
      pipeline.sentinel_step(now, false);
      pipeline.mix(now, true);
      if (auto chunk = pipeline.cut(true, 0)) samples_out += chunk->samples.size();
    }
    benchmark::DoNotOptimize(samples_out);
  }
  state.counters["chunk_samples"] =
      static_cast<double>(samples_out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Path)->Arg(lockstep)->Arg(behind)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto& mic = mic_input();
  const auto& sys = system_input();
  ap::Resampler mic_conv(kRate, MIXING_RATE), sys_conv(kRate, MIXING_RATE);
  std::vector<float> mono(kBufferFrames), mic_out, sys_out, chunk;
  chunk.reserve(CHUNK_SAMPLES);
  std::size_t k = 0, samples_out = 0;
  for (auto _ : state) {
    for (const std::size_t end = k + kBuffers; k < end; ++k) {
      // Each tick's buffers converted into scratch space, and the two outputs added at their
      // weights into the chunk: the arithmetic alone (the system's is mixed with whatever the
      // microphone's tick holds, aligned or not, so no sample waits anywhere).
      mic_out.clear();
      sys_out.clear();
      ap::downmix_into(std::span<const float>(buffer_at(mic, k % kBuffers), kBufferFrames * 2), 2,
                       mono.data());
      mic_conv.process(mono, mic_out);
      if (const long s = system_index(shape, k); s >= 0) {
        ap::downmix_into(
            std::span<const float>(buffer_at(sys, static_cast<std::size_t>(s) % kBuffers),
                                   kBufferFrames * 2),
            2, mono.data());
        sys_conv.process(mono, sys_out);
      }
      sys_out.resize(mic_out.size(), 0.0f);
      for (std::size_t i = 0; i < mic_out.size(); ++i) {
        chunk.push_back(MIC_MIX_GAIN * mic_out[i] + SYSTEM_MIX_GAIN * sys_out[i]);
      }
      if (chunk.size() >= CHUNK_SAMPLES) {
        // Handed on whole, and a new one begun.
        samples_out += chunk.size();
        std::vector<float> handed = std::move(chunk);
        benchmark::DoNotOptimize(handed.data());
        chunk = std::vector<float>();
        chunk.reserve(CHUNK_SAMPLES + kBufferFrames);
      }
    }
    benchmark::DoNotOptimize(samples_out);
  }
  state.counters["chunk_samples"] =
      static_cast<double>(samples_out) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Floor)->Arg(lockstep)->Arg(behind)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  pellix_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nCPU per recorded minute, the pipeline's path against its floor (same run):\n");
  std::printf("%-10s %12s %12s %8s\n", "delivery", "path ms", "floor ms", "ratio");
  for (auto [shape, name] : {std::pair{0, "lockstep"}, std::pair{1, "behind"}}) {
    const std::string path = "BM_Path/" + std::to_string(shape);
    const std::string floor = "BM_Floor/" + std::to_string(shape);
    if (!reporter.has(path) || !reporter.has(floor)) continue;
    std::printf("%-10s %12.2f %12.2f %8.2f\n", name, reporter.cpu_ns(path) / 1e6,
                reporter.cpu_ns(floor) / 1e6, reporter.cpu_ratio(path, floor));
  }
  return 0;
}
