#include "utils/resample.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace app_lib::utils {
namespace {

// Truncates toward zero and saturates: NaN and negatives give 0, values beyond the largest
// count give the largest count.
std::size_t to_count(float value) {
  if (!(value > 0.0f)) return 0;
  constexpr auto kMax = std::numeric_limits<std::size_t>::max();
  // 2^64 as a float; every float below it converts exactly after truncation.
  if (value >= 18446744073709551616.0f) return kMax;
  return static_cast<std::size_t>(value);
}

}  // namespace

std::vector<float> resample_nearest(std::span<const float> input, std::uint32_t source_rate,
                                    std::uint32_t target_rate) {
  if (source_rate == target_rate) return std::vector<float>(input.begin(), input.end());
  if (source_rate == 0 || target_rate == 0 || input.empty()) return {};
  const float ratio = static_cast<float>(source_rate) / static_cast<float>(target_rate);
  const std::size_t out_len = to_count(std::ceil(static_cast<float>(input.size()) / ratio));
  const std::size_t last = input.size() - 1;
  std::vector<float> out;
  out.reserve(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const float position = static_cast<float>(i) * ratio;
    out.push_back(input[std::min(to_count(position), last)]);
  }
  return out;
}

}  // namespace app_lib::utils
