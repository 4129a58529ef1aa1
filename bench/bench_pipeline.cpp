// The recording pipeline's work per second of audio: two 48 kHz stereo F32 sources through
// the capture callbacks' down-mix, the broadcast, mixing, level, silence, resampling to 16 kHz
// and cutting, as fast as it goes; printed as times real time on one core, beside `sox -m`
// mixing the same two inputs to 16 kHz mono in the same run, and as the ratio of the two.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/broadcast.h"
#include "services/recording_service/pipeline_core.h"

namespace {

using namespace app_lib::recording_service;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 120;
constexpr int kRate = 48'000;
constexpr int kFrames = 480;  // a 10 ms callback buffer

std::vector<float> stereo_tone(double hz, float amp) {
  std::vector<float> out(static_cast<std::size_t>(kSeconds) * kRate * 2);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const float v = amp * static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// The callback's conversion: frames of `channels` samples averaged to one.
std::vector<float> downmix(const float* s, std::size_t n, std::size_t channels) {
  std::vector<float> out((n + channels - 1) / channels);
  for (std::size_t f = 0; f < out.size(); ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels && f * channels + c < n; ++c) sum += s[f * channels + c];
    out[f] = sum / static_cast<float>(channels);
  }
  return out;
}

double pipeline_seconds(const std::vector<float>& mic, const std::vector<float>& sys, std::size_t& out) {
  base::BroadcastSender<std::vector<float>> mic_tx(500'000), sys_tx(500'000);
  auto mic_rx = mic_tx.subscribe();
  auto sys_rx = sys_tx.subscribe();
  const auto start = Clock::now();
  PipelineCore core(PipelineCore::Config{kRate, kRate, start, true, true});
  const std::size_t step = kFrames * 2;
  auto now = start;
  for (std::size_t i = 0; i + step <= mic.size(); i += step) {
    mic_tx.send(downmix(&mic[i], step, 2));
    sys_tx.send(downmix(&sys[i], step, 2));
    now += std::chrono::milliseconds(10);
    if (auto b = mic_rx.try_recv(); b.ok()) core.receive(CaptureSource::mic, *b.value, true);
    core.activity_step(CaptureSource::mic, now);
    if (auto b = sys_rx.try_recv(); b.ok()) core.receive(CaptureSource::system, *b.value, true);
    core.activity_step(CaptureSource::system, now);
    core.sentinel_step(now, false);
    core.mix(now, true);
    if (auto c = core.cut(true, 0)) out += c->samples.size();
  }
  if (auto c = core.take_final_chunk()) out += c->samples.size();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  const auto mic = stereo_tone(440.0, 0.5f);
  const auto sys = stereo_tone(1000.0, 0.5f);
  std::size_t samples = 0;
  double ours = 1e9;
  for (int run = 0; run < 3; ++run) {
    samples = 0;
    ours = std::min(ours, pipeline_seconds(mic, sys, samples));
  }
  const double ours_rt = kSeconds / ours;
  std::printf("pipeline: %d s of audio in %.4f s: %.0f x real time per core (%zu samples at 16 kHz)\n",
              kSeconds, ours, ours_rt, samples);

  const auto dir = std::filesystem::temp_directory_path() / ("bench_pipeline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [name, data] : {std::pair{"mic.f32", &mic}, std::pair{"sys.f32", &sys}}) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()), static_cast<std::streamsize>(data->size() * sizeof(float)));
  }
  const std::string cmd = "sox -m -t f32 -r 48000 -c 2 " + (dir / "mic.f32").string() + " -t f32 -r 48000 -c 2 " +
                          (dir / "sys.f32").string() + " -t f32 -r 16000 -c 1 " + (dir / "out.f32").string() +
                          " 2>/dev/null";
  double sox = 1e9;
  bool sox_ok = true;
  for (int run = 0; run < 3 && sox_ok; ++run) {
    const auto start = Clock::now();
    sox_ok = std::system(cmd.c_str()) == 0;
    sox = std::min(sox, std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);
  if (!sox_ok) {
    std::printf("sox -m: not available; no ratio\n");
    return 0;
  }
  const double sox_rt = kSeconds / sox;
  std::printf("sox -m : %d s of audio in %.4f s: %.0f x real time per core\n", kSeconds, sox, sox_rt);
  std::printf("ratio pipeline / sox: %.2f (goal: at least 2000 x real time and 1.5 x sox)\n", ours_rt / sox_rt);
  return 0;
}
