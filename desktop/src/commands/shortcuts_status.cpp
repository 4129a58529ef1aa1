/*
 * Turns the outcome of binding the global shortcuts into the JSON the settings page reads, and
 * keeps the latest such JSON behind a mutex. to_json builds a value, set replaces the stored one
 * as a whole and the command hands out a copy, so a reader gets one complete status and never a
 * mix of two.
 */
#include "commands/shortcuts_status.h"

#include <algorithm>

#include "shell/app.h"

namespace app_lib::shortcuts_status {

using nlohmann::json;
using shell::plugins::Shortcut;
using shell::plugins::ShortcutsStatus;

json to_json(const ShortcutsStatus& status, const std::vector<Shortcut>& registered) {
  const char* state = "pending";
  if (status.state == ShortcutsStatus::State::bound) state = "bound";
  if (status.state == ShortcutsStatus::State::unavailable) state = "unavailable";
  json shortcuts = json::array();
  for (const Shortcut& s : registered) {
    // The list follows registered, so a shortcut found in neither bound nor refused still gets an
    // entry, with bound false and reason null.
    const bool bound = std::find(status.bound.begin(), status.bound.end(), s) != status.bound.end();
    auto refused = status.refused.find(s);
    shortcuts.push_back(
        {{"shortcut", s.to_string()},
         {"bound", bound},
         {"reason", refused != status.refused.end() ? json(refused->second) : json(nullptr)}});
  }
  return {{"state", state},
          {"via", status.via.empty() ? json(nullptr) : json(status.via)},
          {"reason", status.reason.empty() ? json(nullptr) : json(status.reason)},
          {"shortcuts", std::move(shortcuts)}};
}

void ShortcutsStatusBoard::set(json status) {
  base::MutexLock lock(mutex_);
  status_ = std::move(status);
}

json ShortcutsStatusBoard::get() const {
  base::MutexLock lock(mutex_);
  return status_;
}

CommandResult get_global_shortcuts_status(const shell::AppHandle& app) {
  if (auto board = app.try_state<ShortcutsStatusBoard>()) return board->get();
  // With no board managed yet, a temporary one supplies the header's "pending" default, which is
  // thus written in one place.
  return ShortcutsStatusBoard().get();
}

}  // namespace app_lib::shortcuts_status
