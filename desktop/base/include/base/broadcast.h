// Broadcast channel: every subscribed receiver sees every item sent after it subscribed.
//
// A ring of `capacity` slots shared by all receivers. Thread-safe: any number of senders and
// receivers on any threads. A receiver that falls more than `capacity` items behind loses the
// oldest ones: its next receive reports `lagged` with the number of items skipped, then goes
// on from the oldest item still held. `subscribe()` starts a receiver at the newest position
// (it sees only items sent afterwards). The channel closes when the last sender handle is
// destroyed or `close()` is called; receivers then drain what they have not yet seen and get
// `closed`. A send with no receivers is dropped and reported.
//
// Sending takes a short mutex; it never blocks on a slow receiver.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

enum class BroadcastStatus { ok, lagged, empty, timeout, closed };

template <class T>
struct BroadcastReceived {
  BroadcastStatus status;
  std::optional<T> value;    // set iff status == ok
  std::uint64_t skipped = 0;  // set iff status == lagged
  bool ok() const { return status == BroadcastStatus::ok; }
};

namespace detail {
template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : slots(cap), capacity(cap) {}
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<T>> slots;
  const std::size_t capacity;
  std::uint64_t next = 0;  // sequence number of the next item to be sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    cv.notify_all();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  // Precondition: capacity >= 1.
  explicit BroadcastSender(std::size_t capacity)
      : core_(std::make_shared<detail::BroadcastCore<T>>(capacity)) {
    assert(capacity >= 1);
    core_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
  }

  // Returns the number of receivers the item was queued for; 0 means it was dropped
  // (no receivers, or the channel is closed).
  std::size_t send(T value) {
    std::size_t receivers;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receivers == 0) return 0;
      core_->slots[core_->next % core_->capacity] = std::move(value);
      ++core_->next;
      receivers = core_->receivers;
    }
    core_->cv.notify_all();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }
  void close() { core_->close(); }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : core_(other.core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    cursor_ = other.cursor_;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    std::swap(core_, other.core_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    --core_->receivers;
  }

  // Blocks until an item, a lag report or the close.
  BroadcastReceived<T> recv() { return recv_until(std::nullopt); }

  template <class Rep, class Period>
  BroadcastReceived<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Never blocks: ok, lagged, empty or closed.
  BroadcastReceived<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    if (cursor_ == core_->next) {
      return {core_->closed ? BroadcastStatus::closed : BroadcastStatus::empty, std::nullopt};
    }
    return take(lock);
  }

  // Items sent but not yet received by this receiver (at most the capacity).
  std::size_t len() const {
    std::lock_guard lock(core_->mutex);
    auto behind = core_->next - cursor_;
    return behind > core_->capacity ? core_->capacity : static_cast<std::size_t>(behind);
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)) {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
    cursor_ = core_->next;
  }

  BroadcastReceived<T> take(std::unique_lock<std::mutex>&) {
    const auto oldest = core_->next > core_->capacity ? core_->next - core_->capacity : 0;
    if (cursor_ < oldest) {
      auto skipped = oldest - cursor_;
      cursor_ = oldest;
      return {BroadcastStatus::lagged, std::nullopt, skipped};
    }
    BroadcastReceived<T> out{BroadcastStatus::ok, core_->slots[cursor_ % core_->capacity]};
    ++cursor_;
    return out;
  }

  BroadcastReceived<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return core_->closed || cursor_ != core_->next; };
    if (deadline) {
      if (!core_->cv.wait_until(lock, *deadline, ready)) {
        return {BroadcastStatus::timeout, std::nullopt};
      }
    } else {
      core_->cv.wait(lock, ready);
    }
    if (cursor_ == core_->next) return {BroadcastStatus::closed, std::nullopt};
    return take(lock);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t cursor_ = 0;
};

}  // namespace base
