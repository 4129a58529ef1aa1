/*
 * Supplies the two lookups an Environment can hold, the live process variables and a fixed map.
 */
#include "utils/environment.h"

#include <cstdlib>

namespace app_lib::utils {

Environment Environment::process() {
  return Environment([](std::string_view name) -> std::optional<std::string> {
    // The copy adds the terminating null that getenv needs and a string_view does not guarantee.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Environment Environment::from_map(std::map<std::string, std::string, std::less<>> variables) {
  return Environment(
      [vars = std::move(variables)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
}

}  // namespace app_lib::utils
