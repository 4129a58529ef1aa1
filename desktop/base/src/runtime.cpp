/*
 * Runs tasks on named threads: pools fed by a mutex-guarded queue, a Runtime that pairs a worker
 * pool with a blocking pool, and helpers for a single stoppable thread. post queues a task and
 * wakes one worker; shutdown refuses new tasks, wakes every worker and joins them once the queue
 * has drained.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace base {

namespace {
// An exception that left a thread's function would end the process, so it is reported and only the
// task is lost.
void run_guarded(const std::string& pool, const std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s] task failed: %s\n", pool.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] task failed with an unknown exception\n", pool.c_str());
  }
}
thread_local const ThreadPool* current_pool = nullptr;
}  // namespace

void set_thread_name(const std::string& name) {
  // Linux allows 15 characters plus the terminator and rejects a longer name outright, hence the
  // cut.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadPool::ThreadPool(std::string name, std::size_t threads) : name_(std::move(name)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      set_thread_name(name_ + "-" + std::to_string(i));
      current_pool = this;
      work();
    });
  }
}

ThreadPool::~ThreadPool() { shutdown(); }

bool ThreadPool::post(std::function<void()> task) {
  {
    MutexLock lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool ThreadPool::on_pool_thread() const { return current_pool == this; }

void ThreadPool::shutdown() {
  {
    MutexLock lock(mutex_);
    if (!accepting_ && threads_.empty()) return;
    // Changed under the mutex so that a worker cannot miss it between testing its predicate and
    // starting to wait.
    accepting_ = false;
  }
  stop_.request_stop();
  cv_.notify_all();
  // Joined without the mutex, which the workers need to drain the queue.
  for (auto& t : threads_) {
    if (t.joinable()) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // shutdown from inside the pool: the thread ends after this task
      } else {
        t.join();
      }
    }
  }
  MutexLock lock(mutex_);
  threads_.clear();
}

void ThreadPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mutex_);
      cv_.wait(lock.native(), [&]() REQUIRES(mutex_) { return !queue_.empty() || !accepting_; });
      if (queue_.empty()) return;  // not accepting and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs unlocked, so a task may itself call post.
    run_guarded(name_, task);
  }
}

// hardware_concurrency may return 0 when unknown; the minimum of 2 covers that.
Runtime::Runtime() : Runtime(std::max<std::size_t>(2, std::thread::hardware_concurrency()), 4) {}

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_("rt-worker", workers), blocking_("rt-blocking", blocking) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) { return workers_.post(std::move(task)); }

bool Runtime::spawn_blocking(std::function<void()> task) { return blocking_.post(std::move(task)); }

void Runtime::shutdown() {
  // Workers drain first, while their remaining tasks can still use spawn_blocking.
  workers_.shutdown();
  blocking_.shutdown();
}

std::jthread spawn_owned(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token token) {
    set_thread_name(name);
    run_guarded(name, [&] { body(token); });
  });
}

bool sleep_for(std::stop_token token, std::chrono::steady_clock::duration duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local condition variable and the predicate stays false, so only the
  // timeout or a stop request ends the wait.
  cv.wait_for(lock, token, duration, [] { return false; });
  return !token.stop_requested();
}

}  // namespace base
