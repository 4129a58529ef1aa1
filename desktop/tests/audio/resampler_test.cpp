// The recording's sample-rate converter: its anti-alias filter, its fidelity, and that a
// stream cut into blocks converts as it would in one piece.
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

namespace ap = app_lib::audio_processing;

std::vector<float> tone(double hz, std::uint32_t rate, double seconds, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

double rms(std::span<const float> x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Signal-to-noise-and-distortion of a sine at `hz`: the least-squares fit of a sine, a cosine
// and a constant is the signal, everything else the noise and distortion.
double sinad_db(std::span<const float> x, double hz, std::uint32_t rate) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, cc += c * c, sc += s * c, xs += x[i] * s, xc += x[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(signal / noise);
}

// The filter's start and end transients are not part of what is measured.
std::span<const float> middle(const std::vector<float>& x) {
  return std::span<const float>(x).subspan(x.size() / 10, x.size() * 8 / 10);
}

TEST(Resampler, TwelveKilohertzAtFortyEightIsStoppedBeforeSixteen) {
  // Nearest-sample conversion folds it to 4 kHz at full strength.
  const auto in = tone(12'000, 48'000, 2.0, 0.5);
  const auto out = ap::resample_block(in, 48'000, 16'000);
  const double attenuation = 20 * std::log10(rms(middle(out)) / rms(in));
  EXPECT_LE(attenuation, -60.0);
}

// The filter the recording runs with: speech up to 7 kHz passes unchanged and the band above
// 8.8 kHz is stopped below what 16-bit samples hold, from both common device rates. A cheaper
// filter loses one or the other.
TEST(Resampler, PassesSevenKilohertzFlatAndStopsAboveEightPointEight) {
  struct Case {
    double hz;
    std::uint32_t rate;
    double min_db, max_db;  // output level against input level
  };
  constexpr double kSilent = -HUGE_VAL;
  const Case cases[] = {
      {3'400, 48'000, -0.1, 0.1},      {7'000, 48'000, -0.1, 0.1},
      {7'000, 44'100, -0.1, 0.1},      {8'800, 48'000, kSilent, -100},
      {8'800, 44'100, kSilent, -100},  {12'000, 44'100, kSilent, -100},
      {20'000, 48'000, kSilent, -100},
  };
  for (const auto& c : cases) {
    const auto in = tone(c.hz, c.rate, 2.0, 0.5);
    const auto out = ap::resample_block(in, c.rate, 16'000);
    const double db = 20 * std::log10(rms(middle(out)) / rms(in));
    EXPECT_GE(db, c.min_db) << c.hz << " Hz from " << c.rate;
    EXPECT_LE(db, c.max_db) << c.hz << " Hz from " << c.rate;
  }
}

TEST(Resampler, KeepsFourHundredFortyHertzFromFortyFourPointOneAboveSeventyDbSinad) {
  const auto in = tone(440, 44'100, 2.0, 0.5);
  const auto out = ap::resample_block(in, 44'100, 16'000);
  ASSERT_NEAR(static_cast<double>(out.size()), 32'000.0, 2.0);
  EXPECT_GE(sinad_db(middle(out), 440, 16'000), 70.0);
  EXPECT_NEAR(rms(middle(out)), 0.5 / std::sqrt(2.0), 0.005);
}

// Also while a correction runs: its position is the stream's, not the block's.
TEST(Resampler, BlocksOfAnySizeConvertAsOnePiece) {
  const auto in = tone(440, 44'100, 1.0, 0.5);
  for (const double correction : {0.0, 0.00037}) {
    std::vector<float> whole, pieces;
    ap::Resampler one(44'100, 16'000), cut(44'100, 16'000);
    one.set_correction(correction);
    cut.set_correction(correction);
    one.process(in, whole);
    one.flush(whole);
    const std::size_t sizes[] = {441, 1, 7, 4'410, 3, 1'000};
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size(); ++k) {
      const std::size_t n = std::min(sizes[k % std::size(sizes)], in.size() - at);
      cut.process(std::span<const float>(in).subspan(at, n), pieces);
      at += n;
    }
    cut.flush(pieces);
    ASSERT_EQ(pieces.size(), whole.size()) << correction;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      ASSERT_NEAR(pieces[i], whole[i], 1e-6f) << i << " at " << correction;
    }
  }
}

// The pipeline places a source's samples by what the converter has given plus what it still
// owes, after every block; what comes out of one call varies with the converter's own blocks.
TEST(Resampler, WhatCameOutAndWhatIsOwedAreTheInputAtTheOutputRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t block;
    double correction;
  };
  const Case cases[] = {{48'000, 480, 0.0},   {48'000, 4'800, 0.001}, {44'100, 441, -0.0004},
                        {44'100, 1'323, 0.0}, {16'000, 160, 0.0005},  {96'000, 960, 0.0}};
  for (const auto& c : cases) {
    ap::Resampler r(c.rate, 16'000);
    r.set_correction(c.correction);
    const auto in = tone(440, c.rate, 3.0, 0.5);
    std::vector<float> out;
    const double per_input = 16'000.0 / c.rate * (1 + c.correction);
    for (std::size_t at = 0; at + c.block <= in.size(); at += c.block) {
      r.process(std::span<const float>(in).subspan(at, c.block), out);
      const double expected = static_cast<double>(at + c.block) * per_input;
      ASSERT_NEAR(static_cast<double>(out.size() + r.output_latency()), expected, 1.0)
          << c.rate << " Hz, blocks of " << c.block << ", " << c.correction << ", at " << at;
    }
    const std::size_t owed = r.output_latency(), before = out.size();
    r.flush(out);
    EXPECT_EQ(out.size() - before, owed) << c.rate;
  }
}

TEST(Resampler, ACorrectionStretchesByItsFractionWithinTheLimit) {
  struct Case {
    double asked, applied;
  };
  for (const auto& c : {Case{0.0005, 0.0005}, Case{-0.0005, -0.0005}, Case{0.01, 0.003}}) {
    ap::Resampler r(48'000, 16'000);
    r.set_correction(c.asked);
    EXPECT_DOUBLE_EQ(r.correction(), c.applied);
    std::vector<float> out;
    r.process(tone(440, 48'000, 20.0, 0.5), out);
    // What the filter still holds is its delay.
    const double expected = 320'000.0 * (1 + c.applied);
    EXPECT_NEAR(static_cast<double>(out.size() + r.output_latency()), expected, 4.0) << c.asked;
    EXPECT_GE(sinad_db(middle(out), 440 / (1 + c.applied), 16'000), 70.0) << c.asked;
  }
}

// Shifting by fractions of a sample keeps the top of the speech band at its level, and a source
// at the output rate passes unchanged until a correction is asked.
TEST(Resampler, ACorrectionKeepsSevenKilohertzAtItsLevel) {
  for (const std::uint32_t rate : {48'000u, 16'000u}) {
    const auto in = tone(7'000, rate, 4.0, 0.5);
    ap::Resampler r(rate, 16'000);
    std::vector<float> plain, corrected;
    r.process(std::span<const float>(in).first(in.size() / 2), plain);
    r.set_correction(-0.001);
    r.process(std::span<const float>(in).subspan(in.size() / 2), corrected);
    const double db = 20 * std::log10(rms(middle(corrected)) / rms(middle(plain)));
    EXPECT_NEAR(db, 0.0, 0.02) << rate;
    if (rate == 16'000) {
      ASSERT_GE(in.size(), plain.size());
      for (std::size_t i = 0; i < plain.size(); ++i) ASSERT_EQ(plain[i], in[i]) << i;
    }
  }
}

}  // namespace
