// One-shot channel: a single value handed from one thread to another.
//
// `make_oneshot<T>()` returns a sender and a receiver; both are move-only and may live on
// different threads. `send` succeeds at most once; destroying the sender without sending
// makes the receiver's wait end with `closed`. Destroying the receiver makes `send` fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace base {

enum class OneshotStatus { ok, timeout, closed };

namespace detail {
template <class T>
struct OneshotCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { release(); }

  // Returns false when the receiver is gone or a value was already sent.
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone || core_->value) return false;
      core_->value = std::move(value);
    }
    core_->cv.notify_all();
    return true;
  }

 private:
  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_gone = true;
    }
    core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
  }

  // Blocks until the value (ok) or the sender's end without one (closed).
  std::pair<OneshotStatus, std::optional<T>> recv() {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [&] { return core_->value || core_->sender_gone; });
    return take();
  }

  template <class Rep, class Period>
  std::pair<OneshotStatus, std::optional<T>> recv_for(std::chrono::duration<Rep, Period> t) {
    std::unique_lock lock(core_->mutex);
    if (!core_->cv.wait_for(lock, t, [&] { return core_->value || core_->sender_gone; })) {
      return {OneshotStatus::timeout, std::nullopt};
    }
    return take();
  }

 private:
  std::pair<OneshotStatus, std::optional<T>> take() {
    if (!core_->value) return {OneshotStatus::closed, std::nullopt};
    std::optional<T> out = std::move(core_->value);
    core_->value.reset();
    core_->sender_gone = true;  // a second receive ends as closed
    return {OneshotStatus::ok, std::move(out)};
  }
  std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneshotCore<T>>();
  return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace base
