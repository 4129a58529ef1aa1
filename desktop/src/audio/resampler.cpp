#include "audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

namespace app_lib::audio_processing {

namespace {

// The correction stage: output sample n is the input signal at position t(n), t(0) = 0, which
// moves on by `step` input samples per output sample (1 / (1 + correction)), read through a
// Kaiser-windowed sinc of 48 taps. Its error against the ideal shift is below -76 dB up to 7 kHz
// and below -88 dB up to 4 kHz (at 16 kHz) at every fraction of a sample. The kernel is held for
// 256 fractions; between two of them it is interpolated linearly (below -90 dB more).
constexpr int kHalf = 24;
constexpr int kTaps = 2 * kHalf;
constexpr int kPhaseBits = 8;
constexpr int kPhases = 1 << kPhaseBits;
constexpr double kKaiserBeta = 8.0;
// Positions are fixed-point, 32 bits of fraction: exact over any recording's length.
constexpr int kFracBits = 32;
constexpr std::uint64_t kUnit = std::uint64_t{1} << kFracBits;
constexpr std::uint64_t kFracMask = kUnit - 1;
constexpr int kWeightBits = kFracBits - kPhaseBits;

struct Kernel {
  // Row p holds the taps for a position p / kPhases past a sample, for the inputs from kHalf - 1
  // before it to kHalf after; `slope` is the step from row p to row p + 1.
  alignas(32) std::array<std::array<float, kTaps>, kPhases> row{};
  alignas(32) std::array<std::array<float, kTaps>, kPhases> slope{};
};

double windowed_sinc(double t) {
  if (std::abs(t) >= kHalf) return 0.0;
  const double r = t / kHalf;
  const double window = std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(1.0 - r * r)) /
                        std::cyl_bessel_i(0.0, kKaiserBeta);
  if (t == 0.0) return window;
  return std::sin(std::numbers::pi * t) / (std::numbers::pi * t) * window;
}

const Kernel& kernel() {
  static const Kernel k = [] {
    Kernel out;
    std::array<std::array<double, kTaps>, kPhases + 1> taps{};
    for (int p = 0; p <= kPhases; ++p) {
      const double fraction = static_cast<double>(p) / kPhases;
      for (int j = 0; j < kTaps; ++j) {
        taps[p][j] = windowed_sinc(static_cast<double>(j - (kHalf - 1)) - fraction);
      }
    }
    for (int p = 0; p < kPhases; ++p) {
      for (int j = 0; j < kTaps; ++j) {
        out.row[p][j] = static_cast<float>(taps[p][j]);
        out.slope[p][j] = static_cast<float>(taps[p + 1][j] - taps[p][j]);
      }
    }
    return out;
  }();
  return k;
}

// Four lanes of a vector register at a time (SSE on x86-64, NEON on ARM), written out so that
// the compiler does not have to find the vectors itself: at -O3 it found worse ones.
using Lanes = float __attribute__((vector_size(16)));

Lanes load(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float interpolate(const float* x, const float* row, const float* slope, float weight) {
  Lanes at0{}, at1{}, rise0{}, rise1{};
  for (int k = 0; k < kTaps; k += 8) {
    const Lanes x0 = load(x + k), x1 = load(x + k + 4);
    at0 += x0 * load(row + k);
    at1 += x1 * load(row + k + 4);
    rise0 += x0 * load(slope + k);
    rise1 += x1 * load(slope + k + 4);
  }
  const Lanes sum = (at0 + at1) + weight * (rise0 + rise1);
  return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

class CorrectionStage {
 public:
  CorrectionStage() { reset(); }

  void set_step(std::uint64_t step) { step_ = step; }

  void reset() {
    // The inputs before the first are silence.
    history_.assign(kHalf - 1, 0.0f);
    first_ = -(kHalf - 1);
    position_ = 0;
  }

  void process(std::span<const float> input, std::vector<float>& out) {
    history_.insert(history_.end(), input.begin(), input.end());
    const std::int64_t end = received();
    // An output needs the inputs up to kHalf past its position.
    if (step_ == kUnit && (position_ & kFracMask) == 0) {
      // No correction and no fraction to shift by: the samples pass as they are.
      const auto at = static_cast<std::int64_t>(position_ >> kFracBits);
      const std::int64_t count = std::max<std::int64_t>(0, end - kHalf - at);
      const auto from = history_.begin() + (at - first_);
      out.insert(out.end(), from, from + count);
      position_ += static_cast<std::uint64_t>(count) << kFracBits;
    } else {
      const Kernel& k = kernel();
      for (;;) {
        const auto at = static_cast<std::int64_t>(position_ >> kFracBits);
        if (at + kHalf >= end) break;
        const std::uint64_t fraction = position_ & kFracMask;
        const auto phase = static_cast<std::size_t>(fraction >> kWeightBits);
        const float weight =
            static_cast<float>(fraction & ((std::uint64_t{1} << kWeightBits) - 1)) /
            static_cast<float>(std::uint64_t{1} << kWeightBits);
        out.push_back(interpolate(history_.data() + (at - (kHalf - 1) - first_),
                                  k.row[phase].data(), k.slope[phase].data(), weight));
        position_ += step_;
      }
    }
    // Keep what the next output reads from.
    const std::int64_t keep_from = static_cast<std::int64_t>(position_ >> kFracBits) - (kHalf - 1);
    if (keep_from > first_) {
      history_.erase(history_.begin(), history_.begin() + (keep_from - first_));
      first_ = keep_from;
    }
  }

  // How many outputs the input so far, with `more` inputs still to come, has yet to give.
  double owed(double more) const {
    const double ahead = (static_cast<double>(received()) + more) * static_cast<double>(kUnit) -
                         static_cast<double>(position_);
    return std::max(0.0, ahead / static_cast<double>(step_));
  }

 private:
  std::int64_t received() const { return first_ + static_cast<std::int64_t>(history_.size()); }

  std::vector<float> history_;  // input from index first_ on
  std::int64_t first_ = 0;
  std::uint64_t position_ = 0;  // of the next output, in inputs, fixed-point
  std::uint64_t step_ = kUnit;
};

}  // namespace

struct Resampler::State {
  soxr_t soxr = nullptr;  // none where the rates are equal
  CorrectionStage correction;
  std::vector<float> converted;  // soxr's output of one call, the correction's input
  ~State() {
    if (soxr) soxr_delete(soxr);
  }

  // Runs soxr on `input` (nullptr: the end of the stream, everything held comes out) into
  // `converted`.
  void convert(const float* input, std::size_t length, double ratio) {
    converted.clear();
    std::size_t used = 0;
    for (;;) {
      // soxr gives its output in blocks of its own: room for the input's share and one block.
      const std::size_t room =
          static_cast<std::size_t>(static_cast<double>(length - used) * ratio) + 4'096;
      const std::size_t at = converted.size();
      converted.resize(at + room);
      std::size_t taken = 0, given = 0;
      const soxr_error_t error = soxr_process(soxr, input ? input + used : nullptr, length - used,
                                              &taken, converted.data() + at, room, &given);
      converted.resize(at + given);
      used += taken;
      if (error || (used == length && given < room) || (taken == 0 && given == 0)) break;
    }
  }
};

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : input_rate_(input_rate), output_rate_(output_rate), state_(std::make_unique<State>()) {
  if (input_rate == 0 || output_rate == 0) {
    throw std::invalid_argument("cannot convert between these sample rates");
  }
  if (input_rate != output_rate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: the pipeline thread does the work, no pool of soxr's own.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state_->soxr = soxr_create(input_rate, output_rate, 1, &error, &io, &quality, &runtime);
    if (error || !state_->soxr) {
      throw std::invalid_argument("cannot convert between these sample rates");
    }
  }
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  if (input.empty()) return;
  if (!state_->soxr) {
    state_->correction.process(input, out);
    return;
  }
  state_->convert(input.data(), input.size(),
                  static_cast<double>(output_rate_) / static_cast<double>(input_rate_));
  state_->correction.process(state_->converted, out);
}

void Resampler::flush(std::vector<float>& out) {
  const std::uint32_t held = output_latency();
  const std::size_t before = out.size();
  if (state_->soxr) {
    state_->convert(nullptr, 0, 0.0);
    state_->correction.process(state_->converted, out);
  }
  const std::vector<float> silence(kHalf + 4, 0.0f);
  state_->correction.process(silence, out);
  out.resize(std::min(out.size(), before + held));
  reset();
}

void Resampler::reset() {
  if (state_->soxr) soxr_clear(state_->soxr);
  state_->correction.reset();
}

void Resampler::set_correction(double correction) {
  constexpr auto kMaxSteps = static_cast<std::int32_t>(kMaxCorrection * 1e5 + 0.5);
  const double clamped = std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  const auto steps =
      std::clamp(static_cast<std::int32_t>(std::lround(clamped * 1e5)), -kMaxSteps, kMaxSteps);
  correction_steps_ = steps;
  // 1 / (1 + c) = 100,000 / (100,000 + steps) inputs per output.
  state_->correction.set_step(static_cast<std::uint64_t>(
      std::llround(static_cast<double>(kUnit) * 100'000.0 / (100'000.0 + steps))));
}

std::uint32_t Resampler::output_latency() const {
  const double in_soxr = state_->soxr ? soxr_delay(state_->soxr) : 0.0;
  return static_cast<std::uint32_t>(std::lround(state_->correction.owed(in_soxr)));
}

std::vector<float> resample_block(std::span<const float> input, std::uint32_t input_rate,
                                  std::uint32_t output_rate) {
  Resampler r(input_rate, output_rate);
  std::vector<float> out;
  out.reserve(input.size() * output_rate / input_rate + 64);
  r.process(input, out);
  r.flush(out);
  return out;
}

}  // namespace app_lib::audio_processing
