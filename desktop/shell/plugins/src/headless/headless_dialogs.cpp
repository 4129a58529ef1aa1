/*
 * Stands in for real dialogs: each request is recorded and answered by code instead of a person.
 * Every kind goes through show, wrapped in a callback that turns the general Answer into what that
 * dialog's caller expects. An answer queued beforehand with script is used at once; otherwise the
 * callback waits until answer is called. One mutex guards the shared lists, and callbacks run
 * after it is released.
 */
#include "shell/plugins/dialog.h"

namespace shell::plugins {

void HeadlessDialogs::show(Shown shown, std::function<void(const Answer&)> respond) {
  std::optional<Answer> now;
  {
    base::MutexLock lock(mutex_);
    shown_.push_back(std::move(shown));
    if (!scripted_.empty()) {
      now = std::move(scripted_.front());
      scripted_.pop_front();
    } else {
      pending_.push_back(std::move(respond));
      return;
    }
  }
  // Runs outside the lock, since the callback may open another dialog and so lock mutex_ again.
  respond(*now);
}

void HeadlessDialogs::message(const MessageDialog& dialog, std::function<void()> closed) {
  show({Shown::Type::message, dialog, {}, {}}, [closed = std::move(closed)](const Answer&) {
    if (closed) closed();
  });
}

void HeadlessDialogs::confirm(const MessageDialog& dialog, std::function<void(bool)> answered) {
  show({Shown::Type::confirm, dialog, {}, {}}, [answered = std::move(answered)](const Answer& a) {
    if (answered) answered(a.confirmed);
  });
}

void HeadlessDialogs::open(const OpenDialog& dialog, std::function<void(Picked)> picked) {
  show({Shown::Type::open, {}, dialog, {}}, [picked = std::move(picked)](const Answer& a) {
    // An empty path list counts as a cancelled dialog and gives a Picked without a value.
    if (picked) picked(a.paths.empty() ? Picked() : Picked(a.paths));
  });
}

void HeadlessDialogs::save(const SaveDialog& dialog,
                           std::function<void(std::optional<std::filesystem::path>)> picked) {
  show({Shown::Type::save, {}, {}, dialog}, [picked = std::move(picked)](const Answer& a) {
    if (picked) {
      picked(a.paths.empty() ? std::optional<std::filesystem::path>()
                             : std::optional<std::filesystem::path>(a.paths.front()));
    }
  });
}

void HeadlessDialogs::script(Answer answer) {
  base::MutexLock lock(mutex_);
  scripted_.push_back(std::move(answer));
}

bool HeadlessDialogs::answer(Answer answer) {
  std::function<void(const Answer&)> respond;
  {
    base::MutexLock lock(mutex_);
    // With nothing waiting, the answer is dropped, not kept for the next dialog; script does that.
    if (pending_.empty()) return false;
    respond = std::move(pending_.front());
    pending_.pop_front();
  }
  respond(answer);
  return true;
}

std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
  base::MutexLock lock(mutex_);
  return shown_;
}

size_t HeadlessDialogs::open_count() const {
  base::MutexLock lock(mutex_);
  return pending_.size();
}

}  // namespace shell::plugins
