// WindowServices: the one interface through which the other parts of the program reach the
// desktop presence — the tray menu, the overlay, "main", the notification window and the Ask
// panel. Commands and tasks get it with `window_services(app)`; the window subsystem installs
// its implementation with `install_window_services` during set-up.
//
// Until an implementation is installed (and for every operation an implementation does not
// provide), UnwiredWindowServices answers: it writes one info line naming the operation
// ("[WindowServices] hide_ask_panel: not available in this build") and succeeds, so a caller
// never needs its own rule for a missing service.
//
// Thread-safety: every operation may be called from any thread, several at once. Window
// operations are carried out on the UI thread (at once when called there, otherwise posted and
// awaited), so a caller must hold no lock that UI-thread code may take. The tray and overlay
// operations are serialised inside the implementation: the last call made is the one whose
// reading stays on screen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_error.h"
#include "base/result.h"

namespace shell {
class AppHandle;
}

namespace app_lib {

inline constexpr const char* kWindowServicesTarget = "app_lib::services::window_services";

class WindowServices {
 public:
  virtual ~WindowServices() = default;

  // Tray. Rebuilds the tray menu from the stored sign-in record and the recording flag and
  // attaches it. Error: AppError::system_tray with the failing step.
  virtual base::Status<AppError> update_tray_menu() = 0;

  // Overlay. Shows "overlay" when overlay_enabled is on, a recording runs (paused included)
  // and "main" is not focused; hides it otherwise. Error: the page-facing text
  // ("Overlay window not found").
  virtual base::Status<std::string> refresh_overlay_visibility() = 0;
  // Moves "overlay" to its default place on the primary monitor. Error: the page-facing text.
  virtual base::Status<std::string> set_overlay_to_default_position() = 0;

  // "main". Whether it is visible; none when it is missing or cannot tell.
  virtual std::optional<bool> main_window_visible() = 0;
  // Shows and focuses "main" and emits "main-window-shown". Error: the page-facing text.
  virtual base::Status<std::string> surface_main_window() = 0;

  // Ask panel. Showing is refused with success while the panel is blocked; hiding is always
  // carried out. Error: the panel service's text.
  virtual base::Status<std::string> show_ask_panel() = 0;
  virtual base::Status<std::string> hide_ask_panel() = 0;

  // Notification window. Error: the notification service's text.
  virtual base::Status<std::string> hide_notification_window() = 0;
};

// The do-nothing services: log the operation as not available and succeed.
class UnwiredWindowServices : public WindowServices {
 public:
  base::Status<AppError> update_tray_menu() override;
  base::Status<std::string> refresh_overlay_visibility() override;
  base::Status<std::string> set_overlay_to_default_position() override;
  std::optional<bool> main_window_visible() override;
  base::Status<std::string> surface_main_window() override;
  base::Status<std::string> show_ask_panel() override;
  base::Status<std::string> hide_ask_panel() override;
  base::Status<std::string> hide_notification_window() override;

 protected:
  static void log_unwired(const char* operation);
};

// The installed services, or the process-wide UnwiredWindowServices when none is installed.
// Any thread.
std::shared_ptr<WindowServices> window_services(const shell::AppHandle& app);

// Installs `services` for this application; false (and the old one kept) when one is already
// installed. Any thread; set-up calls it before anything can ask for the services.
bool install_window_services(const shell::AppHandle& app, std::shared_ptr<WindowServices> services);

// How a quit finalizes a running recording. The recording service registers it: it stops and
// finalizes the running recording, waiting for the delivery at most `limit`, and answers
// whether a recording was running. Whatever is not delivered within the limit must stay in the
// chunk files for the next start. It is called on a thread of its own, never the UI thread.
using RecordingFinalizer = std::function<bool(std::chrono::milliseconds limit)>;

// Registers the finalizer (replacing an earlier one). Until one is registered, a quit during
// a recording logs that it cannot finalize and leaves the chunk files for the next start.
// Any thread.
void set_recording_finalizer(const shell::AppHandle& app, RecordingFinalizer finalize);
// The registered finalizer, or an empty function.
RecordingFinalizer recording_finalizer(const shell::AppHandle& app);

}  // namespace app_lib
