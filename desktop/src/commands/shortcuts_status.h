// What became of the two global shortcuts on this desktop, for the settings page: the set-up
// step keeps it up to date in a ShortcutsStatusBoard (managed state) and announces each change
// with the event "global-shortcuts-status"; the command "get_global_shortcuts_status" reads it.
//
// The page's form: {"state": "pending" | "bound" | "unavailable", "via": text or null,
// "reason": text or null, "shortcuts": [{"shortcut": "Ctrl+Shift+J", "bound": bool,
// "reason": text or null}]}: "unavailable" when none works, with the reason. Thread-safe.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/thread_annotations.h"
#include "commands/command_result.h"
#include "shell/plugins/global_shortcut.h"

namespace shell {
class AppHandle;
}

namespace app_lib::shortcuts_status {

inline constexpr const char* kEvent = "global-shortcuts-status";

nlohmann::json to_json(const shell::plugins::ShortcutsStatus& status,
                       const std::vector<shell::plugins::Shortcut>& registered);

class ShortcutsStatusBoard {
 public:
  void set(nlohmann::json status);
  nlohmann::json get() const;

 private:
  mutable base::Mutex mutex_;
  nlohmann::json status_ GUARDED_BY(mutex_) = {{"state", "pending"},
                                               {"via", nullptr},
                                               {"reason", nullptr},
                                               {"shortcuts", nlohmann::json::array()}};
};

// The command's body: the board's state; before the shortcuts are set up, "pending".
CommandResult get_global_shortcuts_status(const shell::AppHandle& app);

}  // namespace app_lib::shortcuts_status
