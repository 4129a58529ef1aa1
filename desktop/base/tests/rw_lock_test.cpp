/*
 * Tests the reader-writer lock under contention and through its non-blocking and timed forms, then
 * the value and error sides of the result types.
 */
#include "base/rw_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/result.h"

namespace {

struct Counters {
  long a = 0;
  long b = 0;  // always equal to a outside a write
};

// Writers raise the two counters in separate steps under one guard, so a reader let in between
// them would see a differ from b.
TEST(RwLock, ReadersNeverSeeAHalfDoneWrite) {
  base::RwLock<Counters> lock;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto g = lock.read();
        ASSERT_EQ(g->a, g->b);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        auto g = lock.write();
        ++g->a;
        ++g->b;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so that the readers keep checking during the writes.
  // Without it they would never leave their loop.
  done = true;
  for (auto& t : readers) t.join();
  // Two writers of 5000 rounds each.
  EXPECT_EQ(lock.snapshot().a, 10000);
}

TEST(RwLock, TryFormsFailWhileHeldTheOtherWay) {
  base::RwLock<int> lock(1);
  {
    auto w = lock.write();
    std::thread([&] {
      EXPECT_FALSE(lock.try_read().has_value());
      EXPECT_FALSE(lock.write_for(std::chrono::milliseconds(5)).has_value());
    }).join();
  }
  auto r = lock.read();
  EXPECT_FALSE(lock.try_write().has_value());
  EXPECT_TRUE(lock.try_read().has_value());
}

TEST(Result, ValueErrorAndStatus) {
  base::Result<int> good(3);
  base::Result<int> bad = base::Err(std::string("nope"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  base::Status<> fine = base::ok();
  base::Status<> failed = base::Err(std::string("x"));
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error(), "x");
}

}  // namespace
