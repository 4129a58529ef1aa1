// ManualResumeWatcher: the ResumeWatcher for tests. `factory()` makes watchers that register
// their callback here; `resume()` calls the callbacks of the watchers alive, as a wake-up of
// the system does; `fail_with` makes the next watchers fail as a system without a message bus
// does. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "platform/resume_watcher.h"

namespace platform::fake {

class ManualResumeSource : public std::enable_shared_from_this<ManualResumeSource> {
 public:
  ResumeWatcherFactory factory() {
    return [self = shared_from_this()](ResumeCallback on_resumed)
               -> base::Result<std::unique_ptr<ResumeWatcher>, std::string> {
      base::MutexLock lock(self->mutex_);
      if (self->failure_) return base::Err(*self->failure_);
      const int id = ++self->next_id_;
      self->callbacks_.emplace(id, std::move(on_resumed));
      return std::unique_ptr<ResumeWatcher>(std::make_unique<Watcher>(self, id));
    };
  }
  // One wake-up of the system.
  void resume() {
    base::MutexLock lock(mutex_);
    for (auto& [id, callback] : callbacks_) callback();
  }
  void fail_with(std::string text) {
    base::MutexLock lock(mutex_);
    failure_ = std::move(text);
  }
  std::size_t watchers() const {
    base::MutexLock lock(mutex_);
    return callbacks_.size();
  }

 private:
  class Watcher final : public ResumeWatcher {
   public:
    Watcher(std::shared_ptr<ManualResumeSource> source, int id)
        : source_(std::move(source)), id_(id) {}
    ~Watcher() override {
      base::MutexLock lock(source_->mutex_);
      source_->callbacks_.erase(id_);
    }

   private:
    std::shared_ptr<ManualResumeSource> source_;
    int id_;
  };

  mutable base::Mutex mutex_;
  std::map<int, ResumeCallback> callbacks_ GUARDED_BY(mutex_);
  std::optional<std::string> failure_ GUARDED_BY(mutex_);
  int next_id_ GUARDED_BY(mutex_) = 0;
};

}  // namespace platform::fake
