// The runtime: a pool of worker threads for short tasks, a blocking pool for file I/O and joins,
// and helpers for long-lived threads owned by the object that starts them.
//
// Thread-safe: `spawn` and `spawn_blocking` may be called from any thread, including from a
// task. A task must not block waiting for the UI thread while holding a lock the UI thread
// needs. Destroying a Runtime stops accepting work, runs what is already queued, requests stop
// on `stop_token()` and joins every thread; tasks that loop should watch that token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/thread_annotations.h"

namespace base {

// A fixed set of threads taking closures from one queue.
class ThreadPool {
 public:
  ThreadPool(std::string name, std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task`. Returns false (and drops it) once shutdown has begun.
  bool post(std::function<void()> task);

  // Stops accepting work, lets queued tasks run, joins the threads. Idempotent.
  void shutdown();

  std::stop_token stop_token() const { return stop_.get_token(); }
  std::size_t size() const { return threads_.size(); }
  // True when called from one of this pool's threads.
  bool on_pool_thread() const;

 private:
  void work();

  const std::string name_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mutex_);
  bool accepting_ GUARDED_BY(mutex_) = true;
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

class Runtime {
 public:
  // Defaults: one worker per core (at least 2), and 4 blocking threads.
  Runtime();
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();

  // Runs `task` on a worker. Exceptions escaping a task are caught and logged.
  bool spawn(std::function<void()> task);
  // Runs `task` on the blocking pool.
  bool spawn_blocking(std::function<void()> task);

  // Runs `fn` on a worker; the future carries its result or exception.
  template <class F>
  auto spawn_with_result(F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    if (!workers_.post([task] { (*task)(); })) {
      std::promise<R> broken;
      broken.set_exception(std::make_exception_ptr(std::runtime_error("runtime shut down")));
      return broken.get_future();
    }
    return future;
  }

  // Requested when the runtime shuts down.
  std::stop_token stop_token() const { return workers_.stop_token(); }
  void shutdown();

 private:
  ThreadPool workers_;
  ThreadPool blocking_;
};

// Starts a long-lived thread named `name` (at most 15 characters are kept by the OS).
// The caller owns the returned jthread: its destructor requests stop and joins.
std::jthread spawn_owned(std::string name, std::function<void(std::stop_token)> body);

// Sleeps for `duration` or until stop is requested. Returns false when stopped early.
bool sleep_for(std::stop_token token, std::chrono::steady_clock::duration duration);

// Names the calling thread (best effort).
void set_thread_name(const std::string& name);

}  // namespace base
