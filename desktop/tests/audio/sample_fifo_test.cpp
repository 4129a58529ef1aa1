// The sample queue of the pipeline's sources: what it holds is exactly what was appended and not
// yet consumed, in order, however appends, consumption, compaction and truncation interleave.
#include "audio/sample_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

namespace ap = app_lib::audio_processing;

void expect_same(const ap::SampleFifo& fifo, const std::deque<float>& model) {
  ASSERT_EQ(fifo.size(), model.size());
  ASSERT_EQ(fifo.empty(), model.empty());
  const auto held = fifo.samples();
  for (std::size_t i = 0; i < model.size(); ++i) ASSERT_EQ(held[i], model[i]) << "at " << i;
}

TEST(SampleFifo, HoldsWhatWasAppendedAndNotConsumedAcrossCompactions) {
  ap::SampleFifo fifo;
  std::deque<float> model;
  float next = 1.0f;
  // Steps of appends (plain, in place, silence) and consumption of uneven sizes, so that the
  // consumed front crosses the compaction point many times, is sometimes consumed to the end, and
  // a truncation falls now and then.
  for (int step = 0; step < 3'000; ++step) {
    const std::size_t n = static_cast<std::size_t>((step * 7919) % 2'500);
    switch (step % 4) {
      case 0: {
        std::vector<float> block(n);
        for (auto& v : block) v = next++;
        fifo.append(block);
        model.insert(model.end(), block.begin(), block.end());
        break;
      }
      case 1:
        for (std::size_t i = 0; i < n; ++i) {
          fifo.back_storage().push_back(next);
          model.push_back(next++);
        }
        break;
      case 2:
        fifo.append_silence(n % 300);
        model.insert(model.end(), n % 300, 0.0f);
        break;
      default:
        break;
    }
    const std::size_t take = static_cast<std::size_t>((step * 104'729) % 3'000);
    fifo.consume(take);
    model.erase(model.begin(),
                model.begin() + static_cast<std::ptrdiff_t>(std::min(take, model.size())));
    if (step % 97 == 0) {
      const std::size_t keep = model.size() / 2;
      fifo.truncate(keep);
      model.resize(keep);
    }
    expect_same(fifo, model);
  }
  fifo.consume(fifo.size() + 10);
  EXPECT_TRUE(fifo.empty());
  fifo.append(std::vector<float>{5.0f});
  expect_same(fifo, {5.0f});
}

}  // namespace
