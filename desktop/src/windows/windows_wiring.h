// WindowsWiring: what the tray and the windows' lifecycle (windows/system_tray.h,
// windows/window_manager.h) ask of the program above the windows — the sign-in, the recording
// flag, the Ask panel's blocked rule, the page probe of "main" and the minimum-version check.
// Set-up builds it over the program's shared state and manages it before the application
// starts; the windows never reach that state themselves.
//
// Until it is managed (and for a member left empty) the defaults hold: signed out, no
// recording, the panel blocked, no probe and no re-check.
//
// Every member may be called from any thread; each reads or does its work at the call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

struct WindowsWiring {
  // Whether the stored sign-in record is complete; every failure counts as signed out.
  std::function<bool(const shell::AppHandle&)> signed_in;
  // Whether a recording runs (paused included).
  std::function<bool(const shell::AppHandle&)> meeting_active;
  // Whether the Ask panel may not be shown now.
  std::function<bool(const shell::AppHandle&)> ask_panel_blocked;
  // The liveness probe of "main"'s page; blocks for its answer (a runtime task).
  std::function<void(const shell::AppHandle&)> probe_page;
  // One minimum-version check; error: its text.
  std::function<base::Status<std::string>(const shell::AppHandle&)> recheck_min_version;
};

// The managed wiring, or none before set-up has managed it.
inline std::shared_ptr<WindowsWiring> windows_wiring(const shell::AppHandle& app) {
  return app.try_state<WindowsWiring>();
}

}  // namespace app_lib
