#include "setup/deep_links.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "app_config.h"
#include "base/log.h"
#include "commands/auth.h"

namespace app_lib {
namespace {

constexpr const char* kTarget = kDeepLinksTarget;

}  // namespace

void on_deep_link_open(const shell::AppHandle& app, const std::vector<std::string>& urls) {
  std::vector<std::string> shown;
  shown.reserve(urls.size());
  for (const auto& url : urls) shown.push_back(loggable_url(url));
  base::log::info(kTarget, "[NATIVE] 🚀 Deep link received: [{}]", fmt::join(shown, ", "));

  auto main = app.window(std::string(config::kMainWindow));
  if (!main) return;
  if (auto shown_ok = main->show(); !shown_ok.ok()) {
    base::log::error(kTarget, "Failed to show window: {}", shown_ok.error().to_string());
    return;
  }
  if (auto focused = main->set_focus(); !focused.ok()) {
    base::log::error(kTarget, "Failed to focus window: {}", focused.error().to_string());
    return;
  }
  base::log::info(kTarget, "[NATIVE] ✅ App opened and focused - polling will handle the rest!");
}

void register_deep_link_listener(const shell::AppHandle& app) {
  // The listener lives inside the app it refers to: it holds the app weakly, so that it does
  // not keep the app alive by itself.
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  auto listened = app.listen(kDeepLinkOpenedEvent, [weak](const nlohmann::json& payload) {
    auto core = weak.lock();
    if (!core || !payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& item : payload) {
      if (!item.is_string()) return;
      urls.push_back(item.get<std::string>());
    }
    on_deep_link_open(shell::AppHandle(std::move(core)), urls);
  });
  if (!listened.ok()) {
    // The event name is a constant of the accepted form, so this only happens on a broken shell.
    base::log::error(kTarget, "Failed to listen for deep links: {}", listened.error().to_string());
  }
}

}  // namespace app_lib
