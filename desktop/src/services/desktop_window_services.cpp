/*
 * Carries out window operations by passing each one to the command or service function that does
 * the work. Nearly every method first turns the weak core pointer into an application handle for
 * that one call; when the lock fails, the answer comes from the base class, so callers see the
 * same result as without a window subsystem. The weak pointer is the object's only state, so
 * visibility and expansion are asked for afresh on each call.
 */
#include "services/desktop_window_services.h"

#include "app_config.h"
#include "commands/window.h"
#include "container.h"
#include "commands/app_services.h"
#include "commands/ask_pellix_panel.h"
#include "services/ask_pellix_panel_service.h"
#include "services/notification_service.h"
#include "setup/system_tray.h"

namespace app_lib {

DesktopWindowServices::DesktopWindowServices(const shell::AppHandle& app) : core_(app.core()) {}

// Callers take the handle once and use it for the whole operation, so the check for a live
// application and the work rest on the same core.
std::optional<shell::AppHandle> DesktopWindowServices::app() const {
  auto core = core_.lock();
  if (!core) return std::nullopt;
  return shell::AppHandle(std::move(core));
}

base::Status<AppError> DesktopWindowServices::update_tray_menu() {
  auto a = app();
  if (!a) return UnwiredWindowServices::update_tray_menu();
  return system_tray::update_tray_menu(*a);
}

base::Status<std::string> DesktopWindowServices::refresh_overlay_visibility() {
  auto a = app();
  if (!a) return UnwiredWindowServices::refresh_overlay_visibility();
  // The application can be alive without a Container in its state; that case gets its own error
  // text instead of the unwired answer.
  auto container = a->try_state<Container>();
  if (!container) return base::Err(std::string("Container not available"));
  return commands::window::refresh_overlay_visibility(*a, *container, settings_store(*a));
}

base::Status<std::string> DesktopWindowServices::set_overlay_to_default_position() {
  auto a = app();
  if (!a) return UnwiredWindowServices::set_overlay_to_default_position();
  return commands::window::apply_overlay_default_position(*a);
}

// An empty result means unknown, not hidden: the application is gone, there is no main window, or
// the visibility query failed.
std::optional<bool> DesktopWindowServices::main_window_visible() {
  auto a = app();
  if (!a) return std::nullopt;
  auto main = a->window(std::string(config::kMainWindow));
  if (!main) return std::nullopt;
  auto visible = main->is_visible();
  if (!visible.ok()) return std::nullopt;
  return *visible;
}

base::Status<std::string> DesktopWindowServices::surface_main_window() {
  auto a = app();
  if (!a) return UnwiredWindowServices::surface_main_window();
  return commands::window::surface_main_window(*a);
}

base::Status<std::string> DesktopWindowServices::show_ask_panel() {
  auto a = app();
  if (!a) return UnwiredWindowServices::show_ask_panel();
  return commands::ask_pellix_panel::show_ask_pellix_panel(*a);
}

base::Status<std::string> DesktopWindowServices::hide_ask_panel() {
  auto a = app();
  if (!a) return UnwiredWindowServices::hide_ask_panel();
  return ask_pellix_panel_service::instance().hide(*a);
}

base::Result<bool, std::string> DesktopWindowServices::is_ask_panel_visible() {
  auto a = app();
  if (!a) return UnwiredWindowServices::is_ask_panel_visible();
  return ask_pellix_panel_service::instance().is_visible(*a);
}

// Needs no application handle, because the panel service answers this from itself.
bool DesktopWindowServices::is_ask_panel_expanded() { return ask_pellix_panel_service::instance().is_expanded(); }

base::Status<std::string> DesktopWindowServices::set_ask_panel_expanded(bool expanded) {
  auto a = app();
  if (!a) return UnwiredWindowServices::set_ask_panel_expanded(expanded);
  return commands::ask_pellix_panel::set_ask_pellix_panel_expanded(*a, expanded);
}

base::Status<std::string> DesktopWindowServices::hide_notification_window() {
  auto a = app();
  if (!a) return UnwiredWindowServices::hide_notification_window();
  return notification_service::instance().hide(*a);
}

}  // namespace app_lib
