// The recording's audio as it is cut and sent: mono samples at 16 kHz in chunks of 30 seconds.
// The chunk length is set here, in seconds; every sample count of a chunk follows from it.
#pragma once

#include <cstdint>

namespace app_lib::recording_service {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16'000;
inline constexpr std::uint32_t kChunkSeconds = 30;
inline constexpr std::uint64_t CHUNK_SAMPLES = std::uint64_t{kChunkSeconds} * TARGET_SAMPLE_RATE;
// The same rate as a float, for the seconds the log lines give.
inline constexpr float kSampleRate = static_cast<float>(TARGET_SAMPLE_RATE);

}  // namespace app_lib::recording_service
