#include "base/clock.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AdvancesBothReadingsAndSetsWallTimeAlone) {
  base::ManualClock clock;
  const auto steady0 = clock.steady_now();
  const auto system0 = clock.system_now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.steady_now() - steady0, 1500ms);
  EXPECT_EQ(clock.system_now() - system0, 1500ms);
  // A wall clock set back leaves the monotonic reading where it was.
  clock.set_system(system0 - 1h);
  EXPECT_EQ(clock.system_now(), system0 - 1h);
  EXPECT_EQ(clock.steady_now() - steady0, 1500ms);
}

}  // namespace
