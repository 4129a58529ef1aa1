// The window subsystem's own WindowServices: the tray menu (windows/system_tray.h), the
// overlay, "main", the notification window (windows/notification_service.h) and the Ask panel
// (through the panel commands' blocked rule, commands/ask_pellix_panel.h).
//
// What it reaches above the windows — the overlay rule over the recording and the settings,
// and the panel's blocked rule — it asks of the program's WindowsWiring
// (windows/windows_wiring.h), which the set-up hands it with the two panel services; an
// operation whose piece is missing answers as unwired.
//
// Holds the application weakly (it is installed into the application's own state); once the
// application is gone every operation answers as unwired. Any thread.
#pragma once

#include <memory>

#include "shell/app.h"
#include "windows/ask_pellix_panel_service.h"
#include "windows/notification_service.h"
#include "windows/window_services.h"
#include "windows/windows_wiring.h"

namespace app_lib {

class DesktopWindowServices final : public UnwiredWindowServices {
 public:
  struct Wiring {
    std::shared_ptr<NotificationWindowService> notifications;
    std::shared_ptr<AskPellixPanelService> ask_panel;
    std::shared_ptr<WindowsWiring> program;
  };

  DesktopWindowServices(const shell::AppHandle& app, Wiring wiring);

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

 private:
  std::optional<shell::AppHandle> app() const;
  std::weak_ptr<shell::detail::AppCore> core_;
  const Wiring wiring_;
};

}  // namespace app_lib
