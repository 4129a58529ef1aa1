// Nearest-sample resampling in single precision.
#include "utils/resample.h"

#include <gtest/gtest.h>

#include <numeric>

namespace app_lib::utils {
namespace {

// Samples whose value is their own index, so that outputs name the inputs they came from.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}
std::vector<std::size_t> picked(const std::vector<float>& out) {
  return std::vector<std::size_t>(out.begin(), out.end());
}

TEST(ResampleNearest, Cases) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint32_t from, to;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"48 kHz to 16 kHz", 9, 48'000, 16'000, {0, 3, 6}},
      {"16 kHz to 48 kHz", 3, 16'000, 48'000, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
      {"16 kHz to 44.1 kHz, length ceil(5.5125)", 2, 16'000, 44'100, {0, 0, 0, 1, 1, 1}},
      {"equal rates copy", 4, 44'100, 44'100, {0, 1, 2, 3}},
      {"empty input", 0, 48'000, 16'000, {}},
      {"empty input, equal rates", 0, 16'000, 16'000, {}},
      {"one sample down", 1, 48'000, 16'000, {0}},
      {"zero source rate", 3, 0, 16'000, {}},
      {"zero target rate", 3, 16'000, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(picked(resample_nearest(ramp(c.n), c.from, c.to)), c.expected);
  }
}

TEST(ResampleNearest, From44100To16000UsesSinglePrecisionPositions) {
  const float ratio = 44'100.0f / 16'000.0f;
  auto out = picked(resample_nearest(ramp(441), 44'100, 16'000));
  ASSERT_EQ(out.size(), 160u);
  EXPECT_EQ(std::vector<std::size_t>(out.begin(), out.begin() + 5),
            (std::vector<std::size_t>{0, 2, 5, 8, 11}));
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], static_cast<std::size_t>(static_cast<float>(i) * ratio)) << i;
  }
}

// Long blocks: the single-precision position drifts from the exact rational one, and the
// single-precision index is the one required.
TEST(ResampleNearest, LongBlockKeepsSinglePrecisionDrift) {
  const std::size_t n = 441'000;
  auto out = picked(resample_nearest(ramp(n), 44'100, 16'000));
  ASSERT_EQ(out.size(), 160'000u);
  const float ratio = 44'100.0f / 16'000.0f;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], std::min(static_cast<std::size_t>(static_cast<float>(i) * ratio), n - 1));
    if (out[i] != i * 441 / 160) ++differ;  // exact floor(i * 44100 / 16000)
  }
  EXPECT_EQ(differ, 181u);
}

TEST(ResampleNearest, LastOutputsStayOnTheLastInput) {
  // Rates whose float ratio rounds down make ceil() give one more output than fits; the cap
  // keeps it on the last input instead of reading past the end.
  for (std::uint32_t to : {16'000u, 22'050u, 32'000u, 11'025u, 8'000u, 96'000u}) {
    for (std::uint32_t from : {44'100u, 48'000u, 22'050u, 96'000u, 7'919u}) {
      for (std::size_t n : {1u, 2u, 7u, 441u, 1024u, 4801u}) {
        auto out = picked(resample_nearest(ramp(n), from, to));
        ASSERT_FALSE(out.empty());
        for (std::size_t v : out) ASSERT_LT(v, n) << from << "->" << to << " n=" << n;
        EXPECT_EQ(out.front(), 0u);
      }
    }
  }
  // The input is untouched and equal rates copy it exactly.
  std::vector<float> in = {0.5f, -1.0f, 3.25f};
  EXPECT_EQ(resample_nearest(in, 16'000, 16'000), in);
  EXPECT_EQ(in, (std::vector<float>{0.5f, -1.0f, 3.25f}));
}

}  // namespace
}  // namespace app_lib::utils
