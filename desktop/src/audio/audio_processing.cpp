#include "audio/audio_processing.h"

namespace app_lib::audio_processing {
namespace {

inline float as_float(float s) { return s; }
inline float as_float(std::int16_t s) { return i16_to_f32(s); }

template <class S>
void downmix(std::span<const S> samples, std::uint16_t channels, float* out) {
  const std::size_t c = channels == 0 ? 1 : channels;
  const std::size_t n = samples.size();
  if (c == 1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = as_float(samples[i]);
    return;
  }
  if (c > 2) {
    // Surround frames (front left, front right, then the others, in the WAVE order the capture
    // stream asks for): the front pair, so that stereo played into a 5.1 output keeps its level.
    std::size_t frame = 0;
    for (std::size_t i = 0; i < n; i += c, ++frame) {
      const float left = as_float(samples[i]);
      const float right = i + 1 < n ? as_float(samples[i + 1]) : 0.0f;
      out[frame] = (left + right) * 0.5f;
    }
    return;
  }
  const float divisor = static_cast<float>(c);
  std::size_t frame = 0;
  if (c == 2) {
    // Whole stereo frames in a loop the compiler vectorises (halving is exact, so this equals
    // the sum divided by two); a short last frame goes through the general loop below.
    const std::size_t whole = n / 2;
    for (; frame < whole; ++frame) {
      out[frame] = (as_float(samples[2 * frame]) + as_float(samples[2 * frame + 1])) * 0.5f;
    }
  }
  for (std::size_t i = frame * c; i < n; i += c, ++frame) {
    const std::size_t end = i + c < n ? i + c : n;
    float sum = 0.0f;
    for (std::size_t k = i; k < end; ++k) sum += as_float(samples[k]);
    out[frame] = sum / divisor;
  }
}

}  // namespace

void downmix_into(std::span<const float> samples, std::uint16_t channels, float* out) {
  downmix(samples, channels, out);
}

void downmix_into(std::span<const std::int16_t> samples, std::uint16_t channels, float* out) {
  downmix(samples, channels, out);
}

std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels) {
  std::vector<float> block(mono_frames(samples.size(), channels));
  downmix(samples, channels, block.data());
  return block;
}

}  // namespace app_lib::audio_processing
