// Context capture: which application the user works in, and which applications run, as the
// Ask chat asks for them. Names follow the name rule (every trailing ".exe" removed, exactly and
// case-sensitively); running applications are sorted by the bytes of their names (stable) and
// reduced to the first entry of each name; processes without a name are left out.
//
// This desktop has no application icons, screen-content text or accessibility permission to
// offer: get_app_icon and capture_app_context answer none, check_accessibility_permission true,
// open_accessibility_settings does nothing. Nothing fails and nothing is cached. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/desktop_context.h"

namespace shell {
class AppHandle;
}

namespace app_lib::context_capture {

struct AppInfo {
  std::string name;
  std::uint32_t pid = 0;
  std::optional<std::string> icon;
  bool operator==(const AppInfo&) const = default;
};

// {"name": ..., "pid": ..., "icon": ... or null}, in that order.
nlohmann::ordered_json to_json(const AppInfo& app);

std::string apply_name_rule(std::string name);
// None for a process without a name.
std::optional<AppInfo> to_app_info(const platform::ProcessEntry& process);

// The running processes as context capture names them: those whose executable cannot be read
// (kernel threads, other users' processes) have no name. Calls to `inner` take turns, since a
// lister serves one caller at a time and the commands run side by side.
class ExecutableProcessLister final : public platform::ProcessLister {
 public:
  explicit ExecutableProcessLister(std::unique_ptr<platform::ProcessLister> inner)
      : inner_(std::move(inner)) {}
  std::vector<platform::ProcessEntry> list() override;

 private:
  std::mutex mutex_;
  const std::unique_ptr<platform::ProcessLister> inner_;  // used under mutex_
};

// Whether one of the program's own windows has the keyboard focus.
using OwnFocus = std::function<bool()>;

class ContextCaptureService {
 public:
  // `own_focus`: when given, an active window of this very process counts only while one of
  // its windows has the focus. A display that does not see every application (X11 under a
  // Wayland session does not see the Wayland ones) can keep naming our window after the user
  // went on to an application it cannot see: the answer is then none, not the program itself.
  ContextCaptureService(std::shared_ptr<platform::ProcessLister> processes,
                        std::shared_ptr<platform::ActiveWindowSource> active_window,
                        OwnFocus own_focus = {});

  base::Result<std::optional<AppInfo>, std::string> get_focused_app();
  base::Result<std::vector<AppInfo>, std::string> get_running_apps();
  std::optional<std::string> get_app_icon(std::uint32_t pid);
  base::Result<std::optional<std::string>, std::string> capture_app_context(std::uint32_t pid);
  bool check_accessibility_permission();
  void open_accessibility_settings();

 private:
  const std::shared_ptr<platform::ProcessLister> processes_;
  const std::shared_ptr<platform::ActiveWindowSource> active_window_;
  const OwnFocus own_focus_;
};

// The program's service as managed state of `app`: the one install_context_capture put in (the
// set-up installs one over the Container's /proc lister and X11 active window), else one that
// sees no process and no active window.
ContextCaptureService& context_capture(const shell::AppHandle& app);
bool install_context_capture(const shell::AppHandle& app,
                             std::shared_ptr<ContextCaptureService> service);

}  // namespace app_lib::context_capture
