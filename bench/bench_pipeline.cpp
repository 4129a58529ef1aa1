// The recording pipeline's work per second of audio: two 48 kHz stereo F32 sources through the
// capture callbacks' down-mix, the broadcast, the band-limited conversion to 16 kHz, mixing,
// level, silence and cutting, as fast as it goes. Beside it in the same run, `sox -m` mixes
// the same two inputs to 16 kHz mono with its high-quality rate converter (`rate -h`). Both are
// measured as CPU time (the pipeline's thread; sox as this process's children), both outputs'
// SINAD is measured against the two tones, and the ratios are printed.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "audio/audio_processing.h"
#include "base/broadcast.h"
#include "services/recording_service/pipeline_core.h"

namespace {

using namespace app_lib::recording_service;

constexpr int kSeconds = 120;
constexpr int kRate = 48'000;
constexpr int kFrames = 480;  // a 10 ms callback buffer
constexpr double kMicHz = 440.0, kSystemHz = 1000.0;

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

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// SINAD of a mix of the two tones at 16 kHz: the least-squares fit of both (sine, cosine and a
// constant) is the signal, the rest noise and distortion. The first and last second are left
// out (start and end of the filters).
double sinad_db(const std::vector<float>& x) {
  const std::size_t from = 16'000, to = x.size() > 32'000 ? x.size() - 16'000 : 0;
  if (to <= from) return 0.0;
  constexpr int kN = 5;
  double m[kN][kN + 1] = {};
  auto basis = [](std::size_t i, double* b) {
    const double t = static_cast<double>(i) / 16'000.0;
    b[0] = std::sin(2 * std::numbers::pi * kMicHz * t);
    b[1] = std::cos(2 * std::numbers::pi * kMicHz * t);
    b[2] = std::sin(2 * std::numbers::pi * kSystemHz * t);
    b[3] = std::cos(2 * std::numbers::pi * kSystemHz * t);
    b[4] = 1.0;
  };
  for (std::size_t i = from; i < to; ++i) {
    double b[kN];
    basis(i, b);
    for (int r = 0; r < kN; ++r) {
      for (int c = 0; c < kN; ++c) m[r][c] += b[r] * b[c];
      m[r][kN] += b[r] * x[i];
    }
  }
  for (int p = 0; p < kN; ++p) {  // Gauss-Jordan; the matrix is well conditioned
    for (int r = 0; r < kN; ++r) {
      if (r == p) continue;
      const double f = m[r][p] / m[p][p];
      for (int c = p; c <= kN; ++c) m[r][c] -= f * m[p][c];
    }
  }
  double coef[kN];
  for (int r = 0; r < kN; ++r) coef[r] = m[r][kN] / m[r][r];
  double signal = 0, noise = 0;
  for (std::size_t i = from; i < to; ++i) {
    double b[kN];
    basis(i, b);
    double fit = 0;
    for (int k = 0; k < 4; ++k) fit += coef[k] * b[k];
    signal += fit * fit;
    const double e = x[i] - fit - coef[4];
    noise += e * e;
  }
  return 10 * std::log10(signal / noise);
}

// One pass of the pipeline over the two inputs; its CPU time, and its output.
double pipeline_cpu(const std::vector<float>& mic, const std::vector<float>& sys,
                    std::vector<float>& out) {
  out.clear();
  base::BroadcastSender<std::vector<float>> mic_tx(500'000), sys_tx(500'000);
  auto mic_rx = mic_tx.subscribe();
  auto sys_rx = sys_tx.subscribe();
  const SteadyTime start{};
  const double cpu0 = thread_cpu_seconds();
  PipelineCore core(PipelineCore::Config{kRate, kRate, start, true, true});
  const std::size_t step = kFrames * 2;
  auto now = start;
  for (std::size_t i = 0; i + step <= mic.size(); i += step) {
    std::vector<float> a(kFrames), b(kFrames);
    app_lib::audio_processing::downmix_into(std::span<const float>(&mic[i], step), 2, a.data());
    app_lib::audio_processing::downmix_into(std::span<const float>(&sys[i], step), 2, b.data());
    mic_tx.send(std::move(a));
    sys_tx.send(std::move(b));
    now += std::chrono::milliseconds(10);
    if (auto got = mic_rx.try_recv(); got.ok())
      core.receive(CaptureSource::mic, *got.value, true, now);
    core.activity_step(CaptureSource::mic, now);
    if (auto got = sys_rx.try_recv(); got.ok())
      core.receive(CaptureSource::system, *got.value, true, now);
    core.activity_step(CaptureSource::system, now);
    core.sentinel_step(now, false);
    core.mix(now, true);
    if (auto c = core.cut(true, 0)) out.insert(out.end(), c->samples.begin(), c->samples.end());
  }
  core.mix(now, false);
  if (auto c = core.cut(false, 0)) out.insert(out.end(), c->samples.begin(), c->samples.end());
  if (auto c = core.take_final_chunk()) out.insert(out.end(), c->samples.begin(), c->samples.end());
  return thread_cpu_seconds() - cpu0;
}

}  // namespace

int main() {
  const auto mic = stereo_tone(kMicHz, 0.5f);
  const auto sys = stereo_tone(kSystemHz, 0.5f);
  std::vector<float> ours_out;
  double ours = 1e9;
  for (int run = 0; run < 3; ++run) ours = std::min(ours, pipeline_cpu(mic, sys, ours_out));
  const double ours_sinad = sinad_db(ours_out);
  std::printf(
      "pipeline: %d s of audio in %.4f s CPU: %.0f x real time per core, %zu samples at 16 kHz, "
      "SINAD %.1f dB\n",
      kSeconds, ours, kSeconds / ours, ours_out.size(), ours_sinad);

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_pipeline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [name, data] : {std::pair{"mic.f32", &mic}, std::pair{"sys.f32", &sys}}) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()),
               static_cast<std::streamsize>(data->size() * sizeof(float)));
  }
  const auto out_path = dir / "out.f32";
  const std::string cmd = "sox -m -t f32 -r 48000 -c 2 " + (dir / "mic.f32").string() +
                          " -t f32 -r 48000 -c 2 " + (dir / "sys.f32").string() +
                          " -t f32 -r 16000 -c 1 " + out_path.string() + " rate -h 2>/dev/null";
  double sox = 1e9;
  bool sox_ok = true;
  for (int run = 0; run < 3 && sox_ok; ++run) {
    const double cpu0 = children_cpu_seconds();
    sox_ok = std::system(cmd.c_str()) == 0;
    sox = std::min(sox, children_cpu_seconds() - cpu0);
  }
  std::vector<float> sox_out;
  if (sox_ok) {
    std::ifstream in(out_path, std::ios::binary | std::ios::ate);
    sox_out.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(sox_out.data()),
            static_cast<std::streamsize>(sox_out.size() * sizeof(float)));
  }
  std::filesystem::remove_all(dir);
  if (!sox_ok) {
    std::printf("sox -m: not available; no ratio\n");
    return 0;
  }
  const double sox_sinad = sinad_db(sox_out);
  std::printf(
      "sox -m rate -h: %d s of audio in %.4f s CPU: %.0f x real time per core, %zu samples, SINAD "
      "%.1f dB\n",
      kSeconds, sox, kSeconds / sox, sox_out.size(), sox_sinad);
  std::printf("ratio pipeline / sox, speed (CPU): %.2f (goal: at least 1.5)\n", sox / ours);
  std::printf("ratio pipeline / sox, SINAD: %+.1f dB (goal: 0 or more)\n", ours_sinad - sox_sinad);
  return 0;
}
