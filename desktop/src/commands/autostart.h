// Starting with the desktop session: the page commands over the autostart plug-in's entry, the
// stored preference in "settings.json", and the set-up check that puts a missing entry back.
//
// Thread-safety: any thread; the entry file and the settings store serialise themselves.
#pragma once

#include <optional>

#include "key_value_store.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

namespace commands::window {

// Writes `autostart_enabled` and saves (a failed save is passed over); a store that cannot be
// opened is logged and nothing is written.
void save_autostart_preference(const StoreOpener& open, bool enabled);
// The stored preference when it is a JSON boolean; otherwise, or unreadable, none.
std::optional<bool> read_autostart_preference(const StoreOpener& open);
// When the preference is on and the entry is missing, writes the entry again. Logs every failure.
void verify_autostart(const shell::AppHandle& app);

}  // namespace commands::window

// is_auto_start_enabled, enable_auto_start, disable_auto_start.
void register_autostart_commands(Dispatcher& dispatcher);

}  // namespace app_lib
