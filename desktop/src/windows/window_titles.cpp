/*
 * Walks a fixed table of window labels and translation ids, retitling each window it finds.
 */
#include "windows/window_titles.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app_config.h"
#include "base/log.h"
#include "i18n/i18n.h"

namespace app_lib::window_titles {
namespace {

// Keep the 3 equal to the row count: an extra row fails to compile, a missing one leaves an empty
// pair that apply still looks up.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTitles = {{
    {config::kOverlayWindow, "windows.overlay_title"},
    {config::kNotificationWindow, "windows.notification_title"},
    {config::kAskPanelWindow, "windows.ask_pellix_panel_title"},
}};

}  // namespace

void apply(const shell::AppHandle& app) {
  for (const auto& [label, id] : kTitles) {
    auto window = app.window(std::string(label));
    if (!window) continue;
    // A failure is only logged, so the remaining windows still get their titles.
    if (auto set = window->set_title(i18n::translate(id)); !set.ok()) {
      base::log::warn("app_lib::windows::window_titles", "Failed to set the title of {}: {}", label,
                      set.error().to_string());
    }
  }
}

}  // namespace app_lib::window_titles
