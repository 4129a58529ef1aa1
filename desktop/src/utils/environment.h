// Environment: read-only access to environment variables, injectable so that tests can give
// their own values instead of the process's.
//
// `process()` reads the live environment with getenv: safe from any thread as long as no
// thread changes the environment at the same time. A map-backed Environment is a constant
// value and thread-safe.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::utils {

class Environment {
 public:
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The process's own environment.
  static Environment process();
  // Exactly these variables; every other one is unset.
  static Environment from_map(std::map<std::string, std::string, std::less<>> variables);

  // The variable's value (possibly empty), or nothing when it is unset.
  std::optional<std::string> get(std::string_view name) const { return lookup_(name); }

 private:
  Lookup lookup_;
};

}  // namespace app_lib::utils
