// The API and web-app base URLs: the three back ends, the program's two current values
// (ApiUrls, one in the Container), and their choice at start.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app_config.h"
#include "base/rw_lock.h"
#include "key_value_store.h"
#include "utils/environment.h"

namespace app_lib::utils {

enum class BackEnd { production, staging, local };

struct BackEndUrls {
  BackEnd back_end;
  std::string_view label;  // as get_available_api_urls lists it
  std::string_view api;    // scheme and host (and port); no trailing slash
  std::string_view web_app;
};

inline constexpr std::array<BackEndUrls, 3> kBackEnds = {{
    {BackEnd::production, "Production", "https://api.pellix.io", "https://app.pellix.io"},
    {BackEnd::staging, "Staging", "https://api.staging.pellix.io", "https://app.staging.pellix.io"},
    {BackEnd::local, "Local Development", "http://127.0.0.1:8000", "http://127.0.0.1:3118"},
}};

const BackEndUrls& urls_of(BackEnd back_end);

// The settings key of the stored API base URL.
inline constexpr std::string_view kApiBaseUrlKey = "api_base_url";

// The current API and web-app base URLs, created as the production pair. Each sits behind its
// own reader-writer lock, held only to copy or replace the string: every method is
// thread-safe, and a reader sees the old or the new value whole. Replacing both is two steps,
// so a reader in between may see a new API base URL with the old web-app base URL.
class ApiUrls {
 public:
  std::string api() const { return api_.snapshot(); }
  void set_api(std::string url) { *api_.write() = std::move(url); }
  std::string web_app() const { return web_app_.snapshot(); }
  void set_web_app(std::string url) { *web_app_.write() = std::move(url); }

 private:
  base::RwLock<std::string> api_{std::string(kBackEnds[0].api)};
  base::RwLock<std::string> web_app_{std::string(kBackEnds[0].web_app)};
};

// The back end of a build and environment: staging for the staging bundle identifier
// (APP_ENV is then not read); otherwise APP_ENV "development" local, "staging" staging, and
// anything else (unset, empty, other spellings) production. Comparisons are exact.
BackEnd choose_back_end(std::string_view bundle_identifier, const Environment& env);

// The web-app base URL that goes with an API base URL by exact comparison; production's for
// any URL that is not one of the three.
std::string_view web_app_url_for(std::string_view api_url);

// The choice at start: a stored api_base_url (a JSON string; a store that cannot be opened
// counts as none) sets the API base URL; the back end of choose_back_end always sets the
// web-app base URL, and the API base URL too when nothing was stored. Never fails, logs
// nothing. The set-up step runs it as a task.
void resolve_api_urls(ApiUrls& urls, const StoreOpener& open, std::string_view bundle_identifier,
                      const Environment& env = Environment::process());

}  // namespace app_lib::utils
