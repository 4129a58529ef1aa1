// Clock: the time source of code that must run in virtual time under test.
//
// `steady_now` is monotonic (deadlines, intervals); `system_now` is wall-clock time (stamps
// written to files or sent to peers). Code that waits does so through its own channels or
// condition variables with deadlines computed from `steady_now`; under a ManualClock a test
// advances the time and drives the code step by step instead of sleeping.
//
// Thread-safe: every member of both clocks may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

namespace base {

class Clock {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SystemTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
};

// The real clocks of the machine.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock, for callers that were given no other.
inline std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

// A clock that moves only when told to. Both readings advance together; `set_system` moves
// the wall clock alone (a user changing the time), which may go backwards.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::hours(24 * 365 * 56)})
      : steady_ns_(0), system_ns_(system_start.time_since_epoch().count()) {}

  SteadyTime steady_now() const override {
    return SteadyTime{std::chrono::steady_clock::duration(steady_ns_.load())};
  }
  SystemTime system_now() const override {
    return SystemTime{std::chrono::system_clock::duration(system_ns_.load())};
  }

  void advance(std::chrono::nanoseconds by) {
    steady_ns_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
    system_ns_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by).count();
  }
  void set_system(SystemTime to) { system_ns_ = to.time_since_epoch().count(); }

 private:
  std::atomic<std::chrono::steady_clock::rep> steady_ns_;
  std::atomic<std::chrono::system_clock::rep> system_ns_;
};

}  // namespace base
