// RecordingThreadPriority: the ThreadPriority for tests. It notes every raise (the thread's id
// and name) and answers `grant`, changing no thread. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/thread_priority.h"

namespace platform::fake {

class RecordingThreadPriority final : public ThreadPriority {
 public:
  struct Raise {
    std::int64_t thread_id;
    std::string name;
  };

  explicit RecordingThreadPriority(PriorityGrant grant = PriorityGrant::realtime_kit)
      : grant_(grant) {}

  PriorityGrant raise(std::int64_t thread_id, std::string_view name) override {
    std::lock_guard lock(mutex_);
    raises_.push_back({thread_id, std::string(name)});
    return grant_;
  }

  // Every raise, in order.
  std::vector<Raise> raises() const {
    std::lock_guard lock(mutex_);
    return raises_;
  }

 private:
  const PriorityGrant grant_;
  mutable std::mutex mutex_;
  std::vector<Raise> raises_;
};

}  // namespace platform::fake
