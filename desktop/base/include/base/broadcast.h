// Broadcast channel: every subscribed receiver sees every item sent after it subscribed.
//
// A queue of at most `capacity` items shared by all receivers. Thread-safe: any number of senders
// and receivers on any threads. A receiver that falls more than `capacity` items behind loses the
// oldest ones: its next receive reports `lagged` with the number of items skipped, then goes
// on from the oldest item still held. `subscribe()` starts a receiver at the newest position
// (it sees only items sent afterwards). The channel closes when the last sender handle is
// destroyed or `close()` is called; receivers then drain what they have not yet seen and get
// `closed`. A send with no receivers is dropped and reported.
//
// Memory: an item is held only while some receiver that was subscribed when it was sent has
// not read it yet; the last of them takes it out (moved, not copied) and frees it. A large
// backlog therefore costs memory only while it is unread.
//
// Sending takes a short mutex; it never blocks on a slow receiver.
//
// A thread that reads several channels waits for all of them at once on a `Doorbell`: each
// receiver it hands the bell (`ring_on_send`) rings it when its channel gets an item or closes.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

// Wakes the thread that waits on it. A ring while nobody waits is kept for the next wait, so a
// wait never misses one; several rings before a wait count as one.
class Doorbell {
 public:
  void ring() {
    {
      std::lock_guard lock(mutex_);
      rung_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the bell rings or the deadline passes, and clears the ring. True: it rang.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const bool rang = cv_.wait_until(lock, deadline, [&] { return rung_; });
    rung_ = false;
    return rang;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool rung_ = false;
};

enum class BroadcastStatus { ok, lagged, empty, timeout, closed };

template <class T>
struct BroadcastReceived {
  BroadcastStatus status;
  std::optional<T> value;     // set iff status == ok
  std::uint64_t skipped = 0;  // set iff status == lagged
  bool ok() const { return status == BroadcastStatus::ok; }
};

namespace detail {
template <class T>
struct BroadcastCore {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}
  struct Entry {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have still to read it
  };
  std::mutex mutex;
  std::condition_variable cv;
  // The items with sequence numbers first .. next-1, at most `capacity` of them.
  std::deque<Entry> entries;
  const std::size_t capacity;
  std::uint64_t first = 0;  // sequence number of entries.front()
  std::uint64_t next = 0;   // sequence number of the next item to be sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  // Rung after every send and at the close; a bell whose waiter has gone is dropped.
  std::vector<std::weak_ptr<Doorbell>> doorbells;

  void close() {
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(mutex);
      closed = true;
      bells = live_doorbells();
    }
    cv.notify_all();
    for (const auto& bell : bells) bell->ring();
  }

  // Under the mutex: the bells still wanted (the others are forgotten).
  std::vector<std::shared_ptr<Doorbell>> live_doorbells() {
    std::vector<std::shared_ptr<Doorbell>> live;
    std::erase_if(doorbells, [&](const std::weak_ptr<Doorbell>& weak) {
      auto bell = weak.lock();
      if (!bell) return true;
      live.push_back(std::move(bell));
      return false;
    });
    return live;
  }

  // Under the mutex: drops the read-out entries at the front.
  void trim() {
    while (!entries.empty() && entries.front().unread == 0) {
      entries.pop_front();
      ++first;
    }
  }
  // Under the mutex: a receiver at `cursor` stops (delta -1) or starts (+1) owing its reads.
  void adjust_unread(std::uint64_t cursor, int delta) {
    for (auto seq = cursor < first ? first : cursor; seq < next; ++seq) {
      auto& entry = entries[static_cast<std::size_t>(seq - first)];
      entry.unread = static_cast<std::size_t>(static_cast<long long>(entry.unread) + delta);
      if (entry.unread == 0) entry.value.reset();
    }
    trim();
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
    std::vector<std::shared_ptr<Doorbell>> bells;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed || core_->receivers == 0) return 0;
      if (core_->entries.size() == core_->capacity) {  // overwrite the oldest
        core_->entries.pop_front();
        ++core_->first;
      }
      core_->entries.push_back({std::move(value), core_->receivers});
      ++core_->next;
      receivers = core_->receivers;
      if (!core_->doorbells.empty()) bells = core_->live_doorbells();
    }
    core_->cv.notify_all();
    for (const auto& bell : bells) bell->ring();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
  std::size_t receiver_count() const {
    std::lock_guard lock(core_->mutex);
    return core_->receivers;
  }
  // Items still held because a receiver has not read them yet (0 once every receiver is level).
  std::size_t held() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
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
    core_->adjust_unread(cursor_, +1);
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
    core_->adjust_unread(cursor_, -1);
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

  // From now on every send to this channel, and its close, rings `bell`; it rings at once when
  // this receiver already has something to read. The channel keeps the bell only while someone
  // else holds it too; handing the same bell again changes nothing.
  void ring_on_send(const std::shared_ptr<Doorbell>& bell) {
    bool ready;
    {
      std::lock_guard lock(core_->mutex);
      auto live = core_->live_doorbells();
      if (std::find(live.begin(), live.end(), bell) == live.end()) core_->doorbells.push_back(bell);
      ready = core_->closed || cursor_ != core_->next;
    }
    if (ready) bell->ring();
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

  // Items older than `first` that this receiver had not read were overwritten: it lagged.
  BroadcastReceived<T> take(std::unique_lock<std::mutex>&) {
    if (cursor_ < core_->first) {
      auto skipped = core_->first - cursor_;
      cursor_ = core_->first;
      return {BroadcastStatus::lagged, std::nullopt, skipped};
    }
    auto& entry = core_->entries[static_cast<std::size_t>(cursor_ - core_->first)];
    ++cursor_;
    BroadcastReceived<T> out{BroadcastStatus::ok, std::nullopt};
    if (--entry.unread == 0) {
      out.value = std::move(entry.value);
      entry.value.reset();
      core_->trim();
    } else {
      out.value = entry.value;
    }
    return out;
  }

 public:
  // Items the channel holds right now: those some receiver has not read yet (and read ones
  // behind an unread one, their values already freed).
  std::size_t held() const {
    std::lock_guard lock(core_->mutex);
    return core_->entries.size();
  }

 private:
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
