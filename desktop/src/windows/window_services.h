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

  // Window titles. Sets the small windows' titles in the current translation locale.
  virtual void update_window_titles() = 0;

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
  // Whether the panel is on screen; error: the panel service's text.
  virtual base::Result<bool, std::string> is_ask_panel_visible() = 0;
  virtual bool is_ask_panel_expanded() = 0;
  // Expands or collapses the panel (expanding is refused with success while blocked).
  virtual base::Status<std::string> set_ask_panel_expanded(bool expanded) = 0;

  // Notification window. Error: the notification service's text.
  virtual base::Status<std::string> hide_notification_window() = 0;
};

// The do-nothing services: log the operation as not available and succeed.
class UnwiredWindowServices : public WindowServices {
 public:
  base::Status<AppError> update_tray_menu() override;
  void update_window_titles() override;
  base::Status<std::string> refresh_overlay_visibility() override;
  base::Status<std::string> set_overlay_to_default_position() override;
  std::optional<bool> main_window_visible() override;
  base::Status<std::string> surface_main_window() override;
  base::Status<std::string> show_ask_panel() override;
  base::Status<std::string> hide_ask_panel() override;
  base::Result<bool, std::string> is_ask_panel_visible() override;
  bool is_ask_panel_expanded() override;
  base::Status<std::string> set_ask_panel_expanded(bool expanded) override;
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

// What the tray and the quit ask of the recording side. The recording and microphone-monitor
// services register these once they exist; each runs in a task of the runtime (never on the
// UI thread) and an empty one counts as "not available in this build".
struct RecordingControls {
  // Starts a recording on the user's action
  // (mic_monitor_service::start_recording_from_notification).
  std::function<base::Status<AppError>()> start_recording;
  // The steps after a start from `source` ("system tray"): hide "main", place and refresh the
  // overlay, refresh the tray (mic_monitor_service::after_recording_started).
  std::function<base::Status<AppError>(const std::string& source)> after_recording_started;
  // Stops the running recording and finalizes the meeting (recording_service::stop_recording).
  std::function<base::Status<AppError>()> stop_recording;
  // Before a quit: stops and finalizes the running recording (or waits for a stop under way),
  // waiting for the delivery at most `limit`, and answers whether nothing is left to finalize.
  // What is not delivered within the limit must stay in the chunk files for the next start;
  // nothing may be wiped. Called on a thread of its own.
  std::function<bool(std::chrono::milliseconds limit)> finalize_for_quit;
  // When the quit's finalization ran out of time: stops the chunk sender (what it holds is on
  // disk), waits at most `bound` for the pipeline's last chunk to reach the disk, and describes
  // what the chunk files hold ("3 chunk(s), 75.0 s of audio"). Called on a thread of its own.
  std::function<std::string(std::chrono::milliseconds bound)> keep_on_disk_for_quit;
};

// Registers the controls (replacing earlier ones). Any thread.
void set_recording_controls(const shell::AppHandle& app, RecordingControls controls);
// The registered controls; all empty until set.
RecordingControls recording_controls(const shell::AppHandle& app);

}  // namespace app_lib
