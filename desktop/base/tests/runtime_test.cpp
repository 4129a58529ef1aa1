/*
 * Tests that the thread pool finishes queued work before it goes away, survives a throwing task
 * and refuses work after shutdown, and that an owned thread stops with its owner.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

namespace {

TEST(Runtime, RunsQueuedTasksBeforeShutdownCompletes) {
  std::atomic<int> ran{0};
  {
    base::Runtime rt(2, 1);
    for (int i = 0; i < 100; ++i) rt.spawn([&] { ++ran; });
    // With the 100 spawned tasks this makes 101, all counted by the end of the block.
    rt.spawn_blocking([&] { ++ran; });
  }
  EXPECT_EQ(ran, 101);
}

TEST(Runtime, ResultFutureCarriesValueAndShutDownRuntimeRefusesWork) {
  base::Runtime rt(2, 1);
  EXPECT_EQ(rt.spawn_with_result([] { return 42; }).get(), 42);
  rt.spawn([] { throw std::runtime_error("boom"); });  // caught, the pool keeps working
  EXPECT_EQ(rt.spawn_with_result([] { return 1; }).get(), 1);
  rt.shutdown();
  EXPECT_FALSE(rt.spawn([] {}));
  // A refused task still yields a future, whose get() throws instead of waiting for a result that
  // cannot come.
  EXPECT_THROW(rt.spawn_with_result([] { return 0; }).get(), std::runtime_error);
}

TEST(Runtime, OwnedThreadStopsWhenItsOwnerGoesAway) {
  std::atomic<bool> stopped_early{false};
  {
    auto t = base::spawn_owned(
        "test-loop", [&](std::stop_token token) { stopped_early = !base::sleep_for(token, 60s); });
  }  // destructor requests stop and joins: does not wait the minute
  EXPECT_TRUE(stopped_early);
  std::stop_source never;
  EXPECT_TRUE(base::sleep_for(never.get_token(), 1ms));
}

}  // namespace
