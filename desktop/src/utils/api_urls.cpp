#include "utils/api_urls.h"

#include "base/rw_lock.h"

namespace app_lib::utils {
namespace {

base::RwLock<std::string>& api_base_url() {
  static base::RwLock<std::string> url{std::string(urls_of(BackEnd::production).api)};
  return url;
}

base::RwLock<std::string>& web_app_base_url() {
  static base::RwLock<std::string> url{std::string(urls_of(BackEnd::production).web_app)};
  return url;
}

}  // namespace

const BackEndUrls& urls_of(BackEnd back_end) {
  for (const auto& urls : kBackEnds) {
    if (urls.back_end == back_end) return urls;
  }
  return kBackEnds[0];
}

std::string get_api_base_url() { return api_base_url().snapshot(); }
void set_api_base_url(std::string url) { *api_base_url().write() = std::move(url); }
std::string get_web_app_base_url() { return web_app_base_url().snapshot(); }
void set_web_app_base_url(std::string url) { *web_app_base_url().write() = std::move(url); }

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

void resolve_api_urls(const StoreOpener& open, std::string_view bundle_identifier,
                      const Environment& env) {
  bool stored = false;
  if (auto store = open(); store.ok()) {
    auto value = (*store)->get(kApiBaseUrlKey);
    if (value && value->is_string()) {
      set_api_base_url(value->get<std::string>());
      stored = true;
    }
  }
  const BackEndUrls& chosen = urls_of(choose_back_end(bundle_identifier, env));
  if (!stored) set_api_base_url(std::string(chosen.api));
  set_web_app_base_url(std::string(chosen.web_app));
}

}  // namespace app_lib::utils
