// The window subsystem's own WindowServices: the tray menu, the overlay, "main", the
// notification window (services/notification_service.h) and the Ask panel (through the panel
// commands' blocked rule, commands/ask_pellix_panel.h).
//
// Holds the application weakly (it is installed into the application's own state); once the
// application is gone every operation answers as unwired. Any thread.
#pragma once

#include <memory>

#include "services/window_services.h"
#include "shell/app.h"

namespace app_lib {

class DesktopWindowServices final : public UnwiredWindowServices {
 public:
  explicit DesktopWindowServices(const shell::AppHandle& app);

  base::Status<AppError> update_tray_menu() override;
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

 private:
  std::optional<shell::AppHandle> app() const;
  std::weak_ptr<shell::detail::AppCore> core_;
};

}  // namespace app_lib
