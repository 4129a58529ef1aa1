// RecordingSleepInhibitor: the SleepInhibitor for tests. It records every acquire and release
// and holds a lock only in name, keeping the one it holds as the real one does; `fail_with` makes
// acquire fail as a system without a login manager does. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sleep_inhibitor.h"

namespace platform::fake {

class RecordingSleepInhibitor final : public SleepInhibitor {
 public:
  struct Call {
    enum Kind { acquire, release } kind;
    std::string who;  // acquire only
    std::string why;  // acquire only
  };

  base::Status<std::string> acquire(const std::string& who, const std::string& why) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::acquire, who, why});
    if (failure_) return base::Err(*failure_);
    if (!held_) ++locks_taken_;
    held_ = true;
    return base::ok();
  }
  void release() override {
    std::lock_guard lock(mutex_);
    calls_.push_back({Call::release, {}, {}});
    held_ = false;
  }
  bool held() const override {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // From now on acquire fails with `text` (nothing: succeeds again).
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  // Every acquire and release, in order.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // How many locks were taken (an acquire while one is held takes none).
  std::size_t locks_taken() const {
    std::lock_guard lock(mutex_);
    return locks_taken_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::optional<std::string> failure_;
  bool held_ = false;
  std::size_t locks_taken_ = 0;
};

}  // namespace platform::fake
