// The window subsystem's own WindowServices: the tray menu, the overlay and "main". The
// notification window and the Ask panel are not part of this build yet: those operations keep
// the do-nothing answers of UnwiredWindowServices.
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

 private:
  std::optional<shell::AppHandle> app() const;
  std::weak_ptr<shell::detail::AppCore> core_;
};

}  // namespace app_lib
