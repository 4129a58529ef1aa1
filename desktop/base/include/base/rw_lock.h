// RwLock<T>: a reader-writer lock that owns the value it protects.
//
// Thread-safe. `read()` hands out a shared guard (any number at once), `write()` an exclusive
// guard; the value is reachable only through a guard, so it cannot be touched unlocked.
// Guards must not outlive the lock. Never hold a guard across a network call, a device call,
// an event emission or a call that may block on another thread.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

namespace base {

template <class T>
class RwLock {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_timed_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_timed_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_timed_mutex> lock, T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::unique_lock<std::shared_timed_mutex> lock_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit RwLock(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Blocks until the shared lock is held.
  ReadGuard read() const { return ReadGuard(std::shared_lock(mutex_), &value_); }
  // Blocks until the exclusive lock is held.
  WriteGuard write() { return WriteGuard(std::unique_lock(mutex_), &value_); }

  // Non-blocking forms: nothing when the lock is held the other way.
  std::optional<ReadGuard> try_read() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return ReadGuard(std::move(lock), &value_);
  }
  std::optional<WriteGuard> try_write() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriteGuard(std::move(lock), &value_);
  }
  // Waits at most `timeout` for the exclusive lock.
  template <class Rep, class Period>
  std::optional<WriteGuard> write_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_, timeout);
    if (!lock.owns_lock()) return std::nullopt;
    return WriteGuard(std::move(lock), &value_);
  }

  // Copy of the value under the shared lock.
  T snapshot() const { return *read(); }

 private:
  mutable std::shared_timed_mutex mutex_;
  T value_{};
};

}  // namespace base
