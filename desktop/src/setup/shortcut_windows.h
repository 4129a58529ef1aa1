// The shortcut actions of the running program: ShortcutWindows over the window services (the
// Ask panel) and the window "main", the capture on the blocking pool, the pending screenshot
// slot and the event "screenshot-ready".
#pragma once

#include <memory>

#include "setup/global_shortcuts.h"
#include "windows/window_services.h"

namespace app_lib::global_shortcuts {

// `services`: where the Ask panel is reached; none means window_services(app) at each call.
std::shared_ptr<ShortcutWindows> make_shortcut_windows(
    const shell::AppHandle& app, std::shared_ptr<WindowServices> services = {});
ShortcutActions make_shortcut_actions(const shell::AppHandle& app,
                                      std::shared_ptr<WindowServices> services = {});

}  // namespace app_lib::global_shortcuts
