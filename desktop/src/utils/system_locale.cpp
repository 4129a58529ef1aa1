/*
 * Passes the given Environment to the platform's locale parser as a lookup function and adds the
 * en-US default.
 */
#include "utils/system_locale.h"

#include "platform/locale_source.h"

namespace app_lib::utils {

std::optional<std::string> system_ui_language(const Environment& env) {
  return platform::ui_language_from([&env](std::string_view name) { return env.get(name); });
}

std::string os_locale(const Environment& env) { return system_ui_language(env).value_or("en-US"); }

}  // namespace app_lib::utils
