#include "services/desktop_window_services.h"

#include "app_config.h"
#include "commands/window.h"
#include "container.h"
#include "commands/app_services.h"
#include "setup/system_tray.h"

namespace app_lib {

DesktopWindowServices::DesktopWindowServices(const shell::AppHandle& app) : core_(app.core()) {}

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
  auto container = a->try_state<Container>();
  if (!container) return base::Err(std::string("Container not available"));
  return commands::window::refresh_overlay_visibility(*a, *container, settings_store(*a));
}

base::Status<std::string> DesktopWindowServices::set_overlay_to_default_position() {
  auto a = app();
  if (!a) return UnwiredWindowServices::set_overlay_to_default_position();
  return commands::window::apply_overlay_default_position(*a);
}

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

}  // namespace app_lib
