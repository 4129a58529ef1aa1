#include "windows/window_services.h"

#include <mutex>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "shell/app.h"

namespace app_lib {
namespace {

// Managed state: the installed services, and the quit's finalizer, each behind its own mutex
// so that the recording service may register late.
struct InstalledWindowServices {
  // Filled before the object is managed and not changed here afterwards, so reading it takes no
  // lock.
  std::shared_ptr<WindowServices> services;
};

struct RecordingControlsSlot {
  base::Mutex mutex;
  RecordingControls controls GUARDED_BY(mutex);
};

// Setter and getter both come through here, so either may be called first.
std::shared_ptr<RecordingControlsSlot> controls_slot(const shell::AppHandle& app) {
  if (auto slot = app.try_state<RecordingControlsSlot>()) return slot;
  // Two first callers may race: manage keeps the first value, which both then read.
  app.manage(std::make_shared<RecordingControlsSlot>());
  // Reads the slot back instead of returning the one just made: if another caller won the race,
  // controls stored in the losing slot would never be found.
  return app.try_state<RecordingControlsSlot>();
}

}  // namespace

void UnwiredWindowServices::log_unwired(const char* operation) {
  base::log::info(kWindowServicesTarget, "[WindowServices] {}: not available in this build",
                  operation);
}

base::Status<AppError> UnwiredWindowServices::update_tray_menu() {
  log_unwired("update_tray_menu");
  return base::ok();
}
void UnwiredWindowServices::update_window_titles() { log_unwired("update_window_titles"); }
base::Status<std::string> UnwiredWindowServices::refresh_overlay_visibility() {
  log_unwired("refresh_overlay_visibility");
  return base::ok();
}
base::Status<std::string> UnwiredWindowServices::set_overlay_to_default_position() {
  log_unwired("set_overlay_to_default_position");
  return base::ok();
}
// Answers "cannot tell" rather than false, so a caller does not take "main" for hidden.
std::optional<bool> UnwiredWindowServices::main_window_visible() {
  log_unwired("main_window_visible");
  return std::nullopt;
}
base::Status<std::string> UnwiredWindowServices::surface_main_window() {
  log_unwired("surface_main_window");
  return base::ok();
}
base::Status<std::string> UnwiredWindowServices::show_ask_panel() {
  log_unwired("show_ask_panel");
  return base::ok();
}
base::Status<std::string> UnwiredWindowServices::hide_ask_panel() {
  log_unwired("hide_ask_panel");
  return base::ok();
}
base::Result<bool, std::string> UnwiredWindowServices::is_ask_panel_visible() {
  log_unwired("is_ask_panel_visible");
  return false;
}
bool UnwiredWindowServices::is_ask_panel_expanded() {
  log_unwired("is_ask_panel_expanded");
  return false;
}
base::Status<std::string> UnwiredWindowServices::set_ask_panel_expanded(bool) {
  log_unwired("set_ask_panel_expanded");
  return base::ok();
}
base::Status<std::string> UnwiredWindowServices::hide_notification_window() {
  log_unwired("hide_notification_window");
  return base::ok();
}

// The fallback is one stateless object shared by all applications. A caller that keeps it goes on
// using it after an installation, so fetch the services anew for each use.
std::shared_ptr<WindowServices> window_services(const shell::AppHandle& app) {
  if (auto installed = app.try_state<InstalledWindowServices>()) return installed->services;
  static const auto unwired = std::make_shared<UnwiredWindowServices>();
  return unwired;
}

bool install_window_services(const shell::AppHandle& app,
                             std::shared_ptr<WindowServices> services) {
  // A null pointer must not be installed: window_services would return it, and its callers use the
  // result without a test.
  if (!services) return false;
  return app.manage(
      std::make_shared<InstalledWindowServices>(InstalledWindowServices{std::move(services)}));
}

void set_recording_controls(const shell::AppHandle& app, RecordingControls controls) {
  auto slot = controls_slot(app);
  base::MutexLock lock(slot->mutex);
  slot->controls = std::move(controls);
}

// Returns a copy so that the functions run after the lock is released; one that itself registers
// or reads controls would otherwise block on this mutex.
RecordingControls recording_controls(const shell::AppHandle& app) {
  auto slot = controls_slot(app);
  base::MutexLock lock(slot->mutex);
  return slot->controls;
}

}  // namespace app_lib
