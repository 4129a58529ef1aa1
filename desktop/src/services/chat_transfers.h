// ChatTransfers: the mailbox of a chat moving between the main window's Ask page and the Ask
// panel, one slot per direction ("main-to-panel", "panel-to-main"); the latest text stored under
// a direction waits for a page that loads later. The Container owns the program's one mailbox.
//
// Any thread: the mutex is held only for the single insert or removal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"

namespace app_lib {

class ChatTransfers {
 public:
  // Replaces what waits under `direction`.
  void put(std::string direction, std::string payload) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    pending_.insert_or_assign(std::move(direction), std::move(payload));
  }

  // Takes the payload out; none when nothing waits under `direction`.
  std::optional<std::string> take(const std::string& direction) EXCLUDES(mutex_) {
    base::MutexLock lock(mutex_);
    auto node = pending_.extract(direction);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
  }

 private:
  base::Mutex mutex_;
  std::map<std::string, std::string> pending_ GUARDED_BY(mutex_);
};

}  // namespace app_lib
