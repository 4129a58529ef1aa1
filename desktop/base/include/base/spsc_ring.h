// SpscRing<T>: a lock-free ring of trivially copyable items for exactly one producer thread
// and one consumer thread.
//
// The storage is allocated once, at construction; writing and reading never allocate, lock
// or block, so the producer may be a real-time audio callback. `write` is all or nothing.
// Roles: `write`/`writable` only on the producer's thread, `read`/`readable` only on the
// consumer's; the two may run at the same time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace base {

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Holds `capacity` items, rounded up to a power of two.
  explicit SpscRing(std::size_t capacity) {
    std::size_t size = 1;
    while (size < capacity) size <<= 1;
    size_ = size;
    // Left uninitialised (only what was written is ever read), so that a large ring costs
    // nothing until it fills: no page of it is touched when a capture opens.
    buffer_ = std::make_unique_for_overwrite<T[]>(size_);
  }
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return size_; }

  // Producer: room for this many items.
  std::size_t writable() const {
    return size_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
  }
  // Producer: appends all `n` items, or none when there is no room (returns false).
  bool write(const T* items, std::size_t n) {
    const auto head = head_.load(std::memory_order_relaxed);
    if (size_ - (head - tail_.load(std::memory_order_acquire)) < n) return false;
    copy_in(head, items, n);
    head_.store(head + n, std::memory_order_release);
    return true;
  }

  // Producer: appends `n` items that `fill(T* at, std::size_t count)` writes in place, called for
  // one or two contiguous parts in order; false (and `fill` is not called) when there is no room.
  template <class F>
  bool write_in_place(std::size_t n, F&& fill) {
    const auto head = head_.load(std::memory_order_relaxed);
    if (size_ - (head - tail_.load(std::memory_order_acquire)) < n) return false;
    const auto at = head & (size_ - 1);
    const auto first = std::min(n, size_ - at);
    if (first > 0) fill(buffer_.get() + at, first);
    if (n > first) fill(buffer_.get(), n - first);
    head_.store(head + n, std::memory_order_release);
    return true;
  }

  // Consumer: items ready to read.
  std::size_t readable() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }
  // Consumer: takes up to `n` items into `out`; returns how many.
  std::size_t read(T* out, std::size_t n) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    const auto at = tail & (size_ - 1);
    const auto first = std::min(n, size_ - at);
    std::memcpy(out, buffer_.get() + at, first * sizeof(T));
    std::memcpy(out + first, buffer_.get(), (n - first) * sizeof(T));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  // Consumer: hands up to `n` items to `take(const T* at, std::size_t count)`, in one or two
  // contiguous parts in order, then frees them; returns how many.
  template <class F>
  std::size_t read_in_place(std::size_t n, F&& take) {
    const auto tail = tail_.load(std::memory_order_relaxed);
    n = std::min(n, head_.load(std::memory_order_acquire) - tail);
    const auto at = tail & (size_ - 1);
    const auto first = std::min(n, size_ - at);
    if (first > 0) take(static_cast<const T*>(buffer_.get() + at), first);
    if (n > first) take(static_cast<const T*>(buffer_.get()), n - first);
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

 private:
  void copy_in(std::size_t head, const T* items, std::size_t n) {
    const auto at = head & (size_ - 1);
    const auto first = std::min(n, size_ - at);
    std::memcpy(buffer_.get() + at, items, first * sizeof(T));
    std::memcpy(buffer_.get(), items + first, (n - first) * sizeof(T));
  }

  std::size_t size_ = 0;
  std::unique_ptr<T[]> buffer_;
  alignas(64) std::atomic<std::size_t> head_{0};  // written by the producer
  alignas(64) std::atomic<std::size_t> tail_{0};  // written by the consumer
};

}  // namespace base
