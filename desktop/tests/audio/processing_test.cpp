// The callbacks' arithmetic: 16-bit conversion, the down-mix and the capture queue.
#include <gtest/gtest.h>

#include <thread>

#include "audio/audio_processing.h"
#include "audio/core.h"

namespace {

namespace ap = app_lib::audio_processing;

TEST(Downmix, Table) {
  struct Case {
    std::vector<float> in;
    std::uint16_t channels;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{0.5f, -0.5f, 1.0f, 1.0f}, 2, {0.0f, 1.0f}},
      {{0.1f, 0.2f, 0.3f}, 1, {0.1f, 0.2f, 0.3f}},
      {{1.0f, 1.0f, 1.0f}, 2, {1.0f, 0.5f}},         // a short last frame is divided by 2
      {{1, 1, 1, 1, 0.5f}, 2, {1.0f, 1.0f, 0.25f}},  // five samples, two channels
      // more than two channels: the front pair only (front left and right come first)
      {{0.3f, 0.3f, 0.3f, 0.9f, 0.0f, 0.0f}, 3, {0.3f, 0.45f}},
      // stereo played into a 5.1 output (FL FR FC LFE RL RR) keeps its level, not a sixth of it
      {{0.5f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, -0.25f, -0.25f, 0.9f, 0.9f, 0.9f, 0.9f},
       6,
       {0.5f, -0.25f}},
      {{}, 2, {}},
  };
  for (const auto& c : cases) {
    auto out = ap::downmix_to_mono(c.in, c.channels);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << i;
  }
}

TEST(Downmix, SixteenBitSamplesAreScaledBy2ToTheMinus15) {
  EXPECT_EQ(ap::i16_to_f32(-32768), -1.0f);
  EXPECT_EQ(ap::i16_to_f32(32767), 0.999969482421875f);
  EXPECT_EQ(ap::i16_to_f32(0), 0.0f);
  struct Case {
    std::vector<std::int16_t> in;
    std::vector<float> out;
  };
  for (const auto& c : {Case{{-32768, -32768}, {-1.0f}}, Case{{16384, 0}, {0.25f}},
                        Case{{32767, 32767, 0}, {0.999969482421875f, 0.0f}}}) {
    std::vector<float> out(ap::mono_frames(c.in.size(), 2));
    ap::downmix_into(std::span<const std::int16_t>(c.in), 2, out.data());
    EXPECT_EQ(out, c.out);
  }
}

TEST(CaptureQueue, KeepsBlocksWholeAndInOrderAcrossThreads) {
  app_lib::audio_core::CaptureQueue queue(2, 1024, 64);
  // Every frame its own value (left and right apart by 1, so the mono frame is their mean), so
  // that a block the ring splits where it wraps must come out whole and in order.
  const auto frame_value = [](int block, int frame) {
    return static_cast<float>(block * 1'000 + frame);
  };
  std::vector<float> stereo(2 * 300);
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      for (int f = 0; f < 300; ++f) {
        stereo[2 * f] = frame_value(i, f) - 0.5f;
        stereo[2 * f + 1] = frame_value(i, f) + 0.5f;
      }
      while (!queue.push(stereo.data(), stereo.size())) std::this_thread::yield();
    }
  });
  int next = 0;
  while (next < 200) {
    const auto seen = queue.sequence();
    while (auto block = queue.pop()) {
      ASSERT_EQ(block->size(), 300u);
      for (int f = 0; f < 300; ++f)
        ASSERT_EQ((*block)[f], frame_value(next, f)) << next << "/" << f;
      ++next;
    }
    if (next < 200) queue.wait(seen);
  }
  producer.join();
  // Full: a block that does not fit is dropped whole and counted.
  app_lib::audio_core::CaptureQueue small(1, 16, 4);
  std::vector<float> ten(10, 1.0f);
  EXPECT_TRUE(small.push(ten.data(), ten.size()));
  EXPECT_FALSE(small.push(ten.data(), ten.size()));
  EXPECT_EQ(small.dropped(), 1u);
  EXPECT_EQ(small.pop()->size(), 10u);
  EXPECT_FALSE(small.pop());
}

}  // namespace
