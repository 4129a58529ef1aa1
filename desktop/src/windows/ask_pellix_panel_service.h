// The Ask Pellix panel service: the native side of the small always-on-top "ask-pellix-panel"
// window at the bottom right of the screen, collapsed (a 56 x 56 launcher) or expanded (a
// 400 x 600 chat). It places the panel on the right monitor, sizes it for its state, shows and
// hides it, keeps the process-wide expanded flag and tells the page with
// "show-ask-pellix-panel" and "set-ask-pellix-panel-expanded". It checks no access: the panel
// commands (commands/ask_pellix_panel.h) decide whether the panel may appear.
//
// Positions and sizes are logical pixels; the monitor's physical rectangle is divided by its
// scale factor. The panel's bottom-right corner sits 16 from the monitor's right edge and 96
// above its bottom edge (app_config.h), so it grows up and to the left when it expands.
//
// Built once by the set-up and held in the application's managed state (as
// AskPellixPanelService; `ask_pellix_panel_service::of(app)`). Thread-safety: any thread;
// window operations run on the UI thread through the shell. The flags are atomics and
// operations are not serialised against each other.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "app_config.h"
#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

namespace ask_pellix_panel_service {

inline constexpr const char* kTarget = "app_lib::services::ask_pellix_panel_service::windows";
inline constexpr const char* kShowEvent = "show-ask-pellix-panel";
inline constexpr const char* kExpandedEvent = "set-ask-pellix-panel-expanded";

// The panel's size for its state (the sizes are the window configuration's, app_config.h).
inline shell::LogicalSize panel_size(bool expanded) {
  return expanded ? config::kAskPanelExpandedSize : config::kAskPanelCollapsedSize;
}
// Pure: the panel's top-left corner on `monitor` for its state.
shell::LogicalPosition panel_position(const shell::Monitor& monitor, bool expanded);

}  // namespace ask_pellix_panel_service

class AskPellixPanelService {
 public:
  virtual ~AskPellixPanelService() = default;
  // Posts the one-time window set-up (always on top) to the UI thread; error "Failed to
  // dispatch init: {}" (retried by the next call).
  virtual base::Status<std::string> init(const shell::AppHandle& app) = 0;
  // Places (on the monitor of "main"), collapses and shows the panel; emits
  // "show-ask-pellix-panel".
  virtual base::Status<std::string> show(const shell::AppHandle& app) = 0;
  virtual base::Status<std::string> hide(const shell::AppHandle& app) = 0;
  virtual base::Status<std::string> toggle(const shell::AppHandle& app) = 0;
  // False when the window does not exist.
  virtual base::Result<bool, std::string> is_visible(const shell::AppHandle& app) = 0;
  virtual bool is_expanded() = 0;
  // Places and sizes the panel for the state on its own monitor; emits
  // "set-ask-pellix-panel-expanded". Does not show or hide it.
  virtual base::Status<std::string> set_expanded(const shell::AppHandle& app, bool expanded) = 0;
  virtual base::Status<std::string> reposition(const shell::AppHandle& app, bool expanded) = 0;
  virtual void mark_ready() = 0;
};

class DesktopAskPellixPanelService final : public AskPellixPanelService {
 public:
  base::Status<std::string> init(const shell::AppHandle& app) override;
  base::Status<std::string> show(const shell::AppHandle& app) override;
  base::Status<std::string> hide(const shell::AppHandle& app) override;
  base::Status<std::string> toggle(const shell::AppHandle& app) override;
  base::Result<bool, std::string> is_visible(const shell::AppHandle& app) override;
  bool is_expanded() override;
  base::Status<std::string> set_expanded(const shell::AppHandle& app, bool expanded) override;
  base::Status<std::string> reposition(const shell::AppHandle& app, bool expanded) override;
  void mark_ready() override;

 private:
  std::atomic<bool> window_initialized_{false};
  std::atomic<bool> expanded_{false};
};

namespace ask_pellix_panel_service {
// The application's service (none before the set-up built it).
std::shared_ptr<AskPellixPanelService> of(const shell::AppHandle& app);
}  // namespace ask_pellix_panel_service

}  // namespace app_lib
