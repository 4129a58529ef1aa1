/*
 * Forwards window requests that arrive without an application handle to the code that carries them
 * out. Each operation that acts on the application first turns the weak core_ into a handle with
 * app(), then calls a free function or one of the services in wiring_. When the handle or the
 * needed service is absent, the call goes to the UnwiredWindowServices base, which supplies the
 * fallback answer.
 */
#include "windows/desktop_window_services.h"

#include "app_config.h"
#include "windows/system_tray.h"
#include "windows/window_operations.h"
#include "windows/window_titles.h"

namespace app_lib {

// Only a weak reference is taken from app.core(); a shared one would let this object, stored in
// the application's state, keep its own owner alive.
DesktopWindowServices::DesktopWindowServices(const shell::AppHandle& app, Wiring wiring)
    : core_(app.core()), wiring_(std::move(wiring)) {}

// The returned handle owns the core, so the application can't be destroyed while the operation
// using it is still running.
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

void DesktopWindowServices::update_window_titles() {
  auto a = app();
  if (!a) return UnwiredWindowServices::update_window_titles();
  window_titles::apply(*a);
}

base::Status<std::string> DesktopWindowServices::refresh_overlay_visibility() {
  auto a = app();
  if (!a || !wiring_.program) return UnwiredWindowServices::refresh_overlay_visibility();
  return wiring_.program->refresh_overlay_visibility(*a);
}

base::Status<std::string> DesktopWindowServices::set_overlay_to_default_position() {
  auto a = app();
  if (!a) return UnwiredWindowServices::set_overlay_to_default_position();
  return windows::apply_overlay_default_position(*a);
}

// An empty result means the visibility is unknown: no application, no main window or a failed
// query. A caller must not read it as false.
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
  return windows::surface_main_window(*a);
}

// Showing and expanding go through wiring_.program, where the panel's blocked rule applies; hiding
// goes straight to the panel service.
base::Status<std::string> DesktopWindowServices::show_ask_panel() {
  auto a = app();
  if (!a || !wiring_.program) return UnwiredWindowServices::show_ask_panel();
  return wiring_.program->show_ask_panel(*a);
}

base::Status<std::string> DesktopWindowServices::hide_ask_panel() {
  auto a = app();
  if (!a || !wiring_.ask_panel) return UnwiredWindowServices::hide_ask_panel();
  return wiring_.ask_panel->hide(*a);
}

base::Result<bool, std::string> DesktopWindowServices::is_ask_panel_visible() {
  auto a = app();
  if (!a || !wiring_.ask_panel) return UnwiredWindowServices::is_ask_panel_visible();
  return wiring_.ask_panel->is_visible(*a);
}

// Needs no application handle, because the flag lives in the panel service itself.
bool DesktopWindowServices::is_ask_panel_expanded() {
  if (!wiring_.ask_panel) return UnwiredWindowServices::is_ask_panel_expanded();
  return wiring_.ask_panel->is_expanded();
}

base::Status<std::string> DesktopWindowServices::set_ask_panel_expanded(bool expanded) {
  auto a = app();
  if (!a || !wiring_.program) return UnwiredWindowServices::set_ask_panel_expanded(expanded);
  return wiring_.program->set_ask_panel_expanded(*a, expanded);
}

base::Status<std::string> DesktopWindowServices::hide_notification_window() {
  auto a = app();
  if (!a || !wiring_.notifications) return UnwiredWindowServices::hide_notification_window();
  return wiring_.notifications->hide(*a);
}

}  // namespace app_lib
