// One block of captured audio as it travels from a stream to the pipeline: mono 32-bit float
// samples at the stream's rate, and when its first sample was captured, on the monotonic
// clock (std::chrono::steady_clock), where the host knows it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace app_lib::audio_core {

struct CapturedBlock {
  CapturedBlock() = default;
  CapturedBlock(std::vector<float> block_samples,
                std::optional<std::chrono::steady_clock::time_point> at = std::nullopt)
      : samples(std::move(block_samples)), captured_at(at) {}
  CapturedBlock(std::size_t n, float value) : samples(n, value) {}

  std::vector<float> samples;
  std::optional<std::chrono::steady_clock::time_point> captured_at;

  std::size_t size() const { return samples.size(); }
  bool empty() const { return samples.empty(); }
  float* data() { return samples.data(); }
  const float* data() const { return samples.data(); }
  auto begin() const { return samples.begin(); }
  auto end() const { return samples.end(); }
  float operator[](std::size_t i) const { return samples[i]; }
  operator std::span<const float>() const { return samples; }
};

}  // namespace app_lib::audio_core
