// What the core commands reach through the application handle: the settings store and the
// services the version check touches (the window services: windows/window_services.h). Each is
// looked up when used, so that a service that is not part of this build is simply absent.
// Thread-safe: any thread.
#pragma once

#include "commands/version_check.h"
#include "key_value_store.h"
#include "shell/app.h"

namespace app_lib {

inline constexpr const char* kSettingsStoreName = "settings.json";

// Opens "settings.json" through the store plug-in on every call (one shared instance).
StoreOpener settings_store(const shell::AppHandle& app);

// The version check's view of the program.
settings::VersionCheckHooks version_check_hooks(const shell::AppHandle& app);

}  // namespace app_lib
