#include "commands/settings.h"

#include <fmt/format.h>

#include "app_error.h"
#include "utils/api_urls.h"

namespace app_lib::settings {

CommandResult get_available_api_urls() {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& urls : utils::kBackEnds) list.push_back({urls.label, urls.api});
  return list;
}

CommandResult get_current_api_url() { return nlohmann::json(utils::get_api_base_url()); }

CommandResult get_web_app_base_url() { return nlohmann::json(utils::get_web_app_base_url()); }

CommandResult set_api_url(const StoreOpener& open, std::string_view url) {
  auto store = open();
  // A store that cannot be opened is reported like a failed save: answering success would
  // tell the page that the back end changed when nothing did.
  if (!store.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save API URL: {}", store.error())).to_string());
  }
  (*store)->set(utils::kApiBaseUrlKey, std::string(url));
  if (auto saved = (*store)->save(); !saved.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save API URL: {}", saved.error())).to_string());
  }
  utils::set_api_base_url(std::string(url));
  utils::set_web_app_base_url(std::string(utils::web_app_url_for(url)));
  return nlohmann::json(nullptr);
}

}  // namespace app_lib::settings
