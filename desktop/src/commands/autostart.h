// The autostart preference: the user's wish "start at login" kept as `autostart_enabled` in
// "settings.json" beside the desktop's autostart entry (the autostart plug-in's), the three
// settings-page commands that switch the entry and record the wish, and the start-up check
// that puts back an entry that went missing while the wish is on.
//
// The commands change the entry first and record the wish only after the entry changed. The
// start-up check never writes the wish and never removes an entry. A save of the wish that
// fails is logged as an error (and is not reported as saved).
//
// Log target "app_lib::commands::window". Thread-safe: no state of its own; the store and the
// plug-in are.
#pragma once

#include <optional>

#include "commands/command_result.h"
#include "key_value_store.h"

namespace shell {
class AppHandle;
namespace plugins {
class Autostart;
}
}  // namespace shell

namespace app_lib {
class Dispatcher;

namespace window {

inline constexpr const char* kAutostartTarget = "app_lib::commands::window";

// True or false when the key holds a JSON boolean; none otherwise (and when the store cannot
// be opened).
std::optional<bool> read_autostart_preference(const StoreOpener& store);
void save_autostart_preference(const StoreOpener& store, bool enabled);

// `autostart`: the plug-in's entry; null when the plug-in is not part of this application
// (then every entry operation fails with "autostart plug-in not available").
CommandResult is_auto_start_enabled(const shell::plugins::Autostart* autostart);
CommandResult enable_auto_start(const StoreOpener& store,
                                const shell::plugins::Autostart* autostart);
CommandResult disable_auto_start(const StoreOpener& store,
                                 const shell::plugins::Autostart* autostart);
// The start-up check; never fails. A development build (utils/build_tree.h) only reports: it
// neither writes a missing entry nor points another copy's entry at itself.
void verify_autostart(const StoreOpener& store, const shell::plugins::Autostart* autostart,
                      bool development_build = false);

// The same over the application's settings store and autostart plug-in (and, for the check,
// utils::is_development_build()).
void save_autostart_preference(const shell::AppHandle& app, bool enabled);
void verify_autostart(const shell::AppHandle& app);

}  // namespace window

// is_auto_start_enabled, enable_auto_start, disable_auto_start.
void register_autostart_commands(Dispatcher& dispatcher);

}  // namespace app_lib
