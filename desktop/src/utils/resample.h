// Nearest-sample resampling of mono 32-bit float blocks. A pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace app_lib::utils {

// Converts `input` from `source_rate` to `target_rate` Hz by taking, for every output sample,
// the input sample at the proportional position (no interpolation, no filtering). All
// arithmetic is single precision: ratio = source / target, output length =
// ceil(input length / ratio), output[i] = input[min(trunc(i * ratio), input length - 1)].
// Equal rates give a copy. A rate of 0 (callers pass device rates and 16,000 Hz, never 0)
// gives an empty result. The caller owns the result; `input` is not changed.
std::vector<float> resample_nearest(std::span<const float> input, std::uint32_t source_rate,
                                    std::uint32_t target_rate);

}  // namespace app_lib::utils
