// The capture callbacks' sample arithmetic: 16-bit to float conversion and the down-mix of
// interleaved frames to mono. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace app_lib::audio_processing {

// One 16-bit sample as a float: s / 32768 (-32768 gives -1.0, 32767 gives 0.999969482421875).
inline float i16_to_f32(std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); }

// Mono frames of n interleaved samples with c channels: ceiling(n / c). A channel count of 0
// counts as 1.
inline std::size_t mono_frames(std::size_t samples, std::uint16_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  return (samples + c - 1) / c;
}

// Averages each frame of `channels` samples into one: the samples are added in order and the
// sum divided by the full channel count, also for a short last frame (three samples 1, 1, 1
// with two channels give 1.0 and 0.5). Frames of more than two channels (front left and front
// right first, as capture streams are opened) give the mean of that front pair alone. Writes
// mono_frames(samples.size(), channels) floats to `out`, which must have room for them; allocates
// nothing. 16-bit input is converted sample by sample with i16_to_f32 first.
void downmix_into(std::span<const float> samples, std::uint16_t channels, float* out);
void downmix_into(std::span<const std::int16_t> samples, std::uint16_t channels, float* out);

// The same, into a new block.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint16_t channels);

}  // namespace app_lib::audio_processing
