/*
 * Looks up back ends in the fixed table and picks the URLs the program starts with, letting a
 * stored API URL override the choice made from bundle identifier and environment.
 */
#include "utils/api_urls.h"

namespace app_lib::utils {

const BackEndUrls& urls_of(BackEnd back_end) {
  for (const auto& urls : kBackEnds) {
    if (urls.back_end == back_end) return urls;
  }
  // Reached only for a value with no table entry; the first entry is production.
  return kBackEnds[0];
}

BackEnd choose_back_end(std::string_view bundle_identifier, const Environment& env) {
  if (bundle_identifier == config::kStagingBundleIdentifier) return BackEnd::staging;
  auto app_env = env.get("APP_ENV");
  if (app_env == "development") return BackEnd::local;
  if (app_env == "staging") return BackEnd::staging;
  return BackEnd::production;
}

std::string_view web_app_url_for(std::string_view api_url) {
  for (const auto& urls : kBackEnds) {
    if (urls.api == api_url) return urls.web_app;
  }
  return urls_of(BackEnd::production).web_app;
}

void resolve_api_urls(ApiUrls& urls, const StoreOpener& open, std::string_view bundle_identifier,
                      const Environment& env) {
  bool stored = false;
  if (auto store = open(); store.ok()) {
    auto value = (*store)->get(kApiBaseUrlKey);
    // A value of another JSON type counts as not stored.
    if (value && value->is_string()) {
      urls.set_api(value->get<std::string>());
      stored = true;
    }
  }
  const BackEndUrls& chosen = urls_of(choose_back_end(bundle_identifier, env));
  if (!stored) urls.set_api(std::string(chosen.api));
  // Set even when the API URL came from the store: a production build with a stored local API URL
  // still gets production's web app.
  urls.set_web_app(std::string(chosen.web_app));
}

}  // namespace app_lib::utils
