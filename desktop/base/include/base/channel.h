// Bounded multi-producer, multi-consumer channel.
//
// `make_channel<T>(capacity)` returns a Sender and a Receiver. Both are copyable handles onto
// one shared queue and are thread-safe. The channel closes when the last Sender handle is
// destroyed or `close()` is called on any handle: receivers then drain what is queued and
// get `RecvStatus::closed`; senders fail at once. When the last Receiver handle is destroyed,
// sends fail with `SendStatus::closed`. `close()` wakes every blocked sender and receiver.
// Items are delivered in send order, each to exactly one receiver.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace base {

enum class SendStatus { ok, full, timeout, closed };
enum class RecvStatus { ok, empty, timeout, closed };

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    not_empty.notify_all();
    not_full.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set iff status == ok
  bool ok() const { return status == RecvStatus::ok; }
};

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender& operator=(Sender other) {
    std::swap(core_, other.core_);
    return *this;
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  ~Sender() { detach(); }

  // Blocks while the queue is full. Returns ok or closed; on closed the value is dropped.
  SendStatus send(T value) { return send_until(std::nullopt, std::move(value)); }

  // Waits at most `timeout` for room. Returns ok, timeout or closed.
  template <class Rep, class Period>
  SendStatus send_for(T value, std::chrono::duration<Rep, Period> timeout) {
    return send_until(std::chrono::steady_clock::now() + timeout, std::move(value));
  }

  // Never blocks: ok, full or closed.
  SendStatus try_send(T value) {
    std::unique_lock lock(core_->mutex);
    if (core_->closed || core_->receivers == 0) return SendStatus::closed;
    if (core_->queue.size() >= core_->capacity) return SendStatus::full;
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::ok;
  }

  void close() { core_->close(); }
  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed || core_->receivers == 0;
  }
  std::size_t capacity() const { return core_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->close();
  }
  SendStatus send_until(std::optional<std::chrono::steady_clock::time_point> deadline, T value) {
    std::unique_lock lock(core_->mutex);
    auto ready = [&] {
      return core_->closed || core_->receivers == 0 || core_->queue.size() < core_->capacity;
    };
    if (deadline) {
      if (!core_->not_full.wait_until(lock, *deadline, ready)) return SendStatus::timeout;
    } else {
      core_->not_full.wait(lock, ready);
    }
    if (core_->closed || core_->receivers == 0) return SendStatus::closed;
    core_->queue.push_back(std::move(value));
    lock.unlock();
    core_->not_empty.notify_one();
    return SendStatus::ok;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : core_(other.core_) { attach(); }
  Receiver& operator=(Receiver other) {
    std::swap(core_, other.core_);
    return *this;
  }
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  ~Receiver() { detach(); }

  // Blocks until an item arrives (ok) or the channel is closed and drained (closed).
  Received<T> recv() { return recv_until(std::nullopt); }

  // Waits at most `timeout`: ok, timeout or closed.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // Blocks until an item arrives (ok), the channel is closed and drained (closed) or `stop` is
  // asked to stop (empty; what is queued then is there for try_recv). A stop wakes the wait at
  // once, so a receiver that must notice it needs no timed wake-ups.
  Received<T> recv(std::stop_token stop) {
    // Taken and left under the lock, so the wake cannot fall between the waiter's check of the
    // stop and its sleep.
    const std::stop_callback wake(stop, [core = core_.get()] {
      { std::lock_guard lock(core->mutex); }
      core->not_empty.notify_all();
    });
    std::unique_lock lock(core_->mutex);
    core_->not_empty.wait(
        lock, [&] { return core_->closed || !core_->queue.empty() || stop.stop_requested(); });
    if (!core_->queue.empty()) return pop(lock);
    return {core_->closed ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
  }

  // Never blocks: ok, empty or closed.
  Received<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty()) {
      return {core_->closed ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
    }
    return pop(lock);
  }

  void close() { core_->close(); }
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    attach();
  }
  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->receivers;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->receivers == 0;
    }
    if (last) core_->not_full.notify_all();
  }
  Received<T> pop(std::unique_lock<std::mutex>& lock) {
    Received<T> out{RecvStatus::ok, std::move(core_->queue.front())};
    core_->queue.pop_front();
    lock.unlock();
    core_->not_full.notify_one();
    return out;
  }
  Received<T> recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(core_->mutex);
    auto ready = [&] { return core_->closed || !core_->queue.empty(); };
    if (deadline) {
      if (!core_->not_empty.wait_until(lock, *deadline, ready)) {
        return {RecvStatus::timeout, std::nullopt};
      }
    } else {
      core_->not_empty.wait(lock, ready);
    }
    if (core_->queue.empty()) return {RecvStatus::closed, std::nullopt};
    return pop(lock);
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Precondition: capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  assert(capacity >= 1);
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace base
