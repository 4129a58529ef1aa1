#include "audio/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace app_lib::audio_processing {

struct Resampler::State {
  SpeexResamplerState* speex = nullptr;
  ~State() {
    if (speex) speex_resampler_destroy(speex);
  }
};

namespace {
// The ratio is given to speex as a fraction: input_rate * kScale over output_rate * (1 + c)
// * kScale, with c in steps of 1e-5 (kScale 1e4 keeps both terms within 32 bits up to 192 kHz).
constexpr std::uint64_t kScale = 10'000;
constexpr std::int32_t kMaxSteps = 100;  // 0.1 %
}  // namespace

Resampler::Resampler(std::uint32_t input_rate, std::uint32_t output_rate, int quality)
    : input_rate_(input_rate), output_rate_(output_rate), state_(std::make_unique<State>()) {
  int err = 0;
  state_->speex = speex_resampler_init(1, input_rate, output_rate, quality, &err);
  if (!state_->speex || err != RESAMPLER_ERR_SUCCESS) {
    throw std::invalid_argument("cannot convert between these sample rates");
  }
  speex_resampler_skip_zeros(state_->speex);
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  const float* in = input.data();
  std::size_t left = input.size();
  while (left > 0) {
    // Room for this piece's output with a margin for the phase and the correction.
    const std::size_t piece = std::min<std::size_t>(left, 1u << 16);
    const std::size_t room =
        piece * output_rate_ / input_rate_ + piece * output_rate_ / input_rate_ / 500 + 64;
    const std::size_t at = out.size();
    out.resize(at + room);
    spx_uint32_t in_len = static_cast<spx_uint32_t>(piece);
    spx_uint32_t out_len = static_cast<spx_uint32_t>(room);
    speex_resampler_process_float(state_->speex, 0, in, &in_len, out.data() + at, &out_len);
    out.resize(at + out_len);
    in += in_len;
    left -= in_len;
    if (in_len == 0 && out_len == 0) break;  // cannot happen with room above; never spin
  }
}

void Resampler::flush(std::vector<float>& out) {
  const std::uint32_t held = output_latency();
  const std::vector<float> zeros(speex_resampler_get_input_latency(state_->speex), 0.0f);
  const std::size_t before = out.size();
  process(zeros, out);
  out.resize(std::min(out.size(), before + held));
  reset();
}

void Resampler::reset() {
  speex_resampler_reset_mem(state_->speex);
  speex_resampler_skip_zeros(state_->speex);
}

void Resampler::set_correction(double correction) {
  const double clamped = std::clamp(correction, -kMaxCorrection, kMaxCorrection);
  const auto steps =
      std::clamp(static_cast<std::int32_t>(std::lround(clamped * 1e5)), -kMaxSteps, kMaxSteps);
  if (steps == correction_steps_) return;
  correction_steps_ = steps;
  apply_ratio();
}

void Resampler::apply_ratio() {
  // 1 + c = (100,000 + steps) / 100,000, so den = output_rate * kScale * (1 + c).
  const std::int64_t num =
      static_cast<std::int64_t>(input_rate_) * static_cast<std::int64_t>(kScale);
  const std::int64_t den =
      static_cast<std::int64_t>(output_rate_) * (100'000 + correction_steps_) / 10;
  // speexdsp carries the filter's phase over to the new denominator in 32 bits; where that
  // would overflow (old and new denominators both large, as here) it gives up before it has
  // set the filter to the new ratio, which then runs on at a wrong rate. Going through a ratio
  // over 16 first keeps both steps within 32 bits (the phase is kept to 1/16 of a sample).
  const auto small_num = static_cast<spx_uint32_t>((num * 16 / den) | 1);
  speex_resampler_set_rate_frac(state_->speex, small_num, 16, input_rate_, output_rate_);
  speex_resampler_set_rate_frac(state_->speex, static_cast<spx_uint32_t>(num),
                                static_cast<spx_uint32_t>(den), input_rate_, output_rate_);
}

std::uint32_t Resampler::output_latency() const {
  return static_cast<std::uint32_t>(speex_resampler_get_output_latency(state_->speex));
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
