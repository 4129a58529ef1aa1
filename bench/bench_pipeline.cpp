// The recording pipeline's work per second of audio: two 48 kHz stereo F32 sources through the
// capture callbacks' down-mix, the broadcast, the band-limited conversion to 16 kHz, mixing,
// level, silence and cutting, as fast as it goes. Beside it in the same run, `sox -m` mixes
// the same two inputs at the same weights (0.7 / 0.3) to 16 kHz mono with its high-quality rate
// converter (`rate -h`). Both are measured as CPU time: the pipeline's thread, and sox's own
// process (its rusage from wait4). The passes alternate, so that the machine's load falls on
// both alike, and the median of each is compared.
//
// The system source carries a 12 kHz tone beside its 1 kHz one: it has no place at 16 kHz, so
// whatever of it a converter lets through (folded to 4 kHz) counts as noise. Both outputs are
// judged alike: encoded to the 16-bit samples the back end receives (the upload encoding), then
// the SINAD of the 440 Hz and 1 kHz tones. The SINAD of the float outputs is printed beside it.
// A second pass has the microphone on a clock 0.05 % fast, told by its capture times, so that its
// rate is corrected as it is for most real devices; its CPU is printed beside sox too.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_processing.h"
#include "base/broadcast.h"
#include "services/recording_service/pipeline_core.h"
#include "services/transcription_service.h"

extern char** environ;

namespace {

using namespace app_lib::recording_service;

constexpr int kSeconds = 120;
constexpr int kRate = 48'000;
constexpr int kFrames = 480;  // a 10 ms callback buffer
constexpr int kPasses = 5;
constexpr double kMicClockFast = 0.0005;  // 0.05 %
// 997 Hz rather than 1 kHz: with 440 Hz it repeats only once a second at 16 kHz, so that the
// 16-bit rounding errors are many different ones, not the same 400 over and over.
constexpr double kMicHz = 440.0, kSystemHz = 997.0, kOutOfBandHz = 12'000.0;
constexpr float kMicAmp = 0.5f, kSystemAmp = 0.4f, kOutOfBandAmp = 0.1f;

// `amp` of a tone at `hz`, plus `oob_amp` of the 12 kHz tone, in both channels.
std::vector<float> stereo_tone(double hz, float amp, float oob_amp) {
  std::vector<float> out(static_cast<std::size_t>(kSeconds) * kRate * 2);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const float v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * t) +
                                       oob_amp * std::sin(2 * std::numbers::pi * kOutOfBandHz * t));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// The samples as the back end receives them: the upload's 16-bit encoding, read back.
std::vector<float> as_delivered(const std::vector<float>& x) {
  const std::string pcm = app_lib::samples_to_s16le(x);
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<unsigned char>(pcm[2 * i]);
    const auto hi = static_cast<unsigned char>(pcm[2 * i + 1]);
    out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32767.0f;
  }
  return out;
}

// The exact mix at 16 kHz (both tones at their weights, nothing else): encoded like the outputs,
// its SINAD is the floor that the 16-bit encoding sets for these tones; a converter within a
// hundredth of a dB of it adds nothing the back end can see (two converters whose outputs differ
// only at float precision round a few samples differently, which moves the figure by about
// that much either way).
std::vector<float> exact_mix(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16'000.0;
    out[i] = static_cast<float>(
        MIC_MIX_GAIN * kMicAmp * std::sin(2 * std::numbers::pi * kMicHz * t) +
        SYSTEM_MIX_GAIN * kSystemAmp * std::sin(2 * std::numbers::pi * kSystemHz * t));
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the command (no shell) and returns the CPU time of that process alone, or a negative
// value when it could not run or failed.
double spawn_cpu_seconds(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1.0;
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1.0;
  }
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// SINAD of a mix of the two tones at 16 kHz: the least-squares fit of both (sine, cosine and a
// constant) is the signal, the rest (the 12 kHz tone let through included) noise and
// distortion. The first and last second are left out (start and end of the filters).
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

double learnt_correction = 0.0;  // the microphone's, at the end of the last drifting pass

// One pass of the pipeline over the two inputs; its CPU time, and its output. With
// `mic_clock_fast` the microphone's blocks carry capture times of a clock that runs that fraction
// fast, so that the pipeline corrects its rate, as it does for most real devices.
double pipeline_cpu(const std::vector<float>& mic, const std::vector<float>& sys,
                    std::vector<float>& out, std::optional<double> mic_clock_fast = std::nullopt) {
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
    const auto captured = mic_clock_fast
                              ? std::optional<SteadyTime>(
                                    start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                (now - start) / (1.0 + *mic_clock_fast)))
                              : std::nullopt;
    now += std::chrono::milliseconds(10);
    if (auto got = mic_rx.try_recv(); got.ok())
      core.receive(CaptureSource::mic, *got.value, true, now, captured);
    core.activity_step(CaptureSource::mic, now);
    if (auto got = sys_rx.try_recv(); got.ok())
      core.receive(CaptureSource::system, *got.value, true, now);
    core.activity_step(CaptureSource::system, now);
    core.sentinel_step(now, false);
    core.mix(now, true);
    if (auto c = core.cut(true, 0)) out.insert(out.end(), c->samples.begin(), c->samples.end());
  }
  if (mic_clock_fast) learnt_correction = core.drift_correction(CaptureSource::mic);
  core.mix(now, false);
  if (auto c = core.cut(false, 0)) out.insert(out.end(), c->samples.begin(), c->samples.end());
  if (auto c = core.take_final_chunk()) out.insert(out.end(), c->samples.begin(), c->samples.end());
  return thread_cpu_seconds() - cpu0;
}

}  // namespace

int main() {
  const auto mic = stereo_tone(kMicHz, kMicAmp, 0.0f);
  const auto sys = stereo_tone(kSystemHz, kSystemAmp, kOutOfBandAmp);

  const auto dir =
      std::filesystem::temp_directory_path() / ("bench_pipeline_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (auto [name, data] : {std::pair{"mic.f32", &mic}, std::pair{"sys.f32", &sys}}) {
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data->data()),
               static_cast<std::streamsize>(data->size() * sizeof(float)));
  }
  const auto out_path = dir / "out.f32";
  // Each input is raw 32-bit float stereo at 48 kHz, mixed at its weight.
  auto input = [](const char* volume, const std::filesystem::path& file) {
    return std::vector<std::string>{"-v",    volume, "-t", "f32",        "-r",
                                    "48000", "-c",   "2",  file.string()};
  };
  std::vector<std::string> sox_args = {"sox", "-m"};
  for (auto part : {input("0.7", dir / "mic.f32"), input("0.3", dir / "sys.f32")})
    sox_args.insert(sox_args.end(), part.begin(), part.end());
  for (const char* arg : {"-t", "f32", "-r", "16000", "-c", "1"}) sox_args.emplace_back(arg);
  sox_args.push_back(out_path.string());
  sox_args.emplace_back("rate");
  sox_args.emplace_back("-h");

  std::vector<float> ours_out, drifting_out;
  std::vector<double> ours_runs, drifting_runs, sox_runs;
  bool sox_ok = true;
  for (int pass = 0; pass < kPasses; ++pass) {
    ours_runs.push_back(pipeline_cpu(mic, sys, ours_out));
    drifting_runs.push_back(pipeline_cpu(mic, sys, drifting_out, kMicClockFast));
    if (sox_ok) {
      const double cpu = spawn_cpu_seconds(sox_args);
      sox_ok = cpu >= 0;
      if (sox_ok) sox_runs.push_back(cpu);
    }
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

  const double floor_sinad = sinad_db(as_delivered(exact_mix(ours_out.size())));
  std::printf("the exact mix as 16-bit: SINAD %.2f dB (the encoding's floor)\n", floor_sinad);
  const double ours = median(ours_runs);
  const double ours_sinad = sinad_db(as_delivered(ours_out));
  std::printf(
      "pipeline: %d s of audio in %.4f s CPU (median of %d): %.0f x real time per core, %zu "
      "samples at 16 kHz, SINAD %.2f dB as 16-bit (%.1f dB as float)\n",
      kSeconds, ours, kPasses, kSeconds / ours, ours_out.size(), ours_sinad, sinad_db(ours_out));
  const double drifting = median(drifting_runs);
  std::printf(
      "pipeline, the microphone's clock %.2f %% fast (its rate corrected): %d s of audio in %.4f "
      "s CPU (median of %d): %.0f x real time per core, %zu samples at 16 kHz, correction at the "
      "end %+.3f %%\n",
      kMicClockFast * 100, kSeconds, drifting, kPasses, kSeconds / drifting, drifting_out.size(),
      learnt_correction * 100);
  if (!sox_ok) {
    std::printf("sox -m: not available; no ratio\n");
    return 0;
  }
  const double sox = median(sox_runs);
  const double sox_sinad = sinad_db(as_delivered(sox_out));
  std::printf(
      "sox -m rate -h: %d s of audio in %.4f s CPU (median of %d): %.0f x real time per core, "
      "%zu samples, SINAD %.2f dB as 16-bit (%.1f dB as float)\n",
      kSeconds, sox, kPasses, kSeconds / sox, sox_out.size(), sox_sinad, sinad_db(sox_out));
  std::printf("ratio pipeline / sox, speed (CPU): %.2f (goal: at least 1.5)\n", sox / ours);
  std::printf("ratio pipeline with a corrected rate / sox, speed (CPU): %.2f\n", sox / drifting);
  std::printf(
      "ratio pipeline / sox, SINAD as 16-bit: %+.2f dB (goal: 0 or more; from the floor: pipeline "
      "%+.2f dB, sox %+.2f dB)\n",
      ours_sinad - sox_sinad, ours_sinad - floor_sinad, sox_sinad - floor_sinad);
  std::printf("ratio pipeline / sox, SINAD as float: %+.1f dB\n",
              sinad_db(ours_out) - sinad_db(sox_out));
  return 0;
}
