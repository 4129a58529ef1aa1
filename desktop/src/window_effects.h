// WindowEffects: the window, panel and tray operations that the settings and locale commands
// trigger, owned by the window subsystem and handed in as plain functions so that the
// commands do not depend on it. An unset function is a no-op that succeeds.
//
// A value type; the functions it holds must be callable from any thread (the commands run as
// tasks on the runtime).
#pragma once

#include <functional>
#include <string>

#include "app_error.h"
#include "base/result.h"

namespace app_lib {

struct WindowEffects {
  // Shows the window "overlay" when overlay_enabled is on, a recording is active and "main"
  // is not focused; hides it otherwise. Error: the page-facing text ("Overlay window not found").
  std::function<base::Status<std::string>()> refresh_overlay_visibility;
  // Hides the Ask panel through the process-wide Ask-panel service. Error: its text.
  std::function<base::Status<std::string>()> hide_ask_pellix_panel;
  // Rebuilds the tray menu for the current sign-in and recording state and waits for it.
  std::function<base::Status<AppError>()> update_tray_menu;

  base::Status<std::string> refresh_overlay() const {
    return refresh_overlay_visibility ? refresh_overlay_visibility() : base::ok();
  }
  base::Status<std::string> hide_ask_panel() const {
    return hide_ask_pellix_panel ? hide_ask_pellix_panel() : base::ok();
  }
  base::Status<AppError> update_tray() const {
    return update_tray_menu ? update_tray_menu() : base::ok();
  }
};

}  // namespace app_lib
