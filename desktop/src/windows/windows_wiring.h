// WindowsWiring: what the windows ask of the program above them. The tray and the windows'
// lifecycle (windows/system_tray.h, windows/window_manager.h) ask for the sign-in, the
// recording flag, the Ask panel's blocked rule, the page probe of "main" and the
// minimum-version check; the window services (windows/desktop_window_services.h) for the
// overlay rule and the panel's showing and expanding behind its blocked rule. Set-up
// implements it over the program's shared state and manages it before the application
// starts; the windows never reach that state themselves.
//
// Until it is managed the defaults hold: signed out, no recording, the panel blocked, no probe
// and no re-check.
//
// Every operation may be called from any thread; each reads or does its work at the call.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

// A recording as the tray tells of it.
struct RecordingClock {
  bool recording = false;
  bool paused = false;
  // Recorded so far, pauses left out.
  std::chrono::steady_clock::duration recorded{};
  // Running, but nothing is captured while the capture streams are being reopened.
  bool interrupted = false;
};

// A minimum-version check that did not answer.
struct RecheckFailure {
  std::string text;
  // The request never reached the back end (no network, or the back end down).
  bool unreachable = false;
};

class WindowsWiring {
 public:
  virtual ~WindowsWiring() = default;
  // Whether the stored sign-in record is complete; every failure counts as signed out.
  virtual bool signed_in(const shell::AppHandle& app) = 0;
  // Whether a recording runs (paused included).
  virtual bool meeting_active(const shell::AppHandle& app) = 0;
  // The running recording's state and length (nothing recording without one).
  virtual RecordingClock recording_clock(const shell::AppHandle& app) = 0;
  // Whether the Ask panel may not be shown now.
  virtual bool ask_panel_blocked(const shell::AppHandle& app) = 0;
  // The liveness probe of "main"'s page; blocks for its answer (a runtime task).
  virtual void probe_page(const shell::AppHandle& app) = 0;
  // One minimum-version check; error: its text and whether it reached the back end.
  virtual base::Status<RecheckFailure> recheck_min_version(const shell::AppHandle& app) = 0;
  // The overlay shown or hidden as the recording and the settings say.
  virtual base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app) = 0;
  // Showing and expanding the Ask panel behind its blocked rule.
  virtual base::Status<std::string> show_ask_panel(const shell::AppHandle& app) = 0;
  virtual base::Status<std::string> set_ask_panel_expanded(const shell::AppHandle& app,
                                                           bool expanded) = 0;
};

// The managed wiring, or none before set-up has managed it.
inline std::shared_ptr<WindowsWiring> windows_wiring(const shell::AppHandle& app) {
  return app.try_state<WindowsWiring>();
}

}  // namespace app_lib
