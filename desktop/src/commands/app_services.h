// What the core commands reach through the application handle: the settings store, the
// window effects of a settings change, and the services the version check touches. Each is
// looked up when used, so that a service that is not part of this build is simply absent.
// Thread-safe: any thread.
#pragma once

#include "commands/version_check.h"
#include "key_value_store.h"
#include "shell/app.h"
#include "window_effects.h"

namespace app_lib {

inline constexpr const char* kSettingsStoreName = "settings.json";

// Opens "settings.json" through the store plug-in on every call (one shared instance).
StoreOpener settings_store(const shell::AppHandle& app);

// The overlay refresh, Ask-panel hide and tray rebuild of a settings change. The window
// services are not part of this build yet; their steps are no-ops.
WindowEffects window_effects(const shell::AppHandle& app);

// The version check's view of the program.
settings::VersionCheckHooks version_check_hooks(const shell::AppHandle& app);

}  // namespace app_lib
