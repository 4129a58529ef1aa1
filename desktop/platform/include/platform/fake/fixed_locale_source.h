// FixedLocaleSource: the LocaleSource for tests, over an injected set of locale variables
// instead of the process's environment. A constant value; thread-safe.
#pragma once

#include <map>
#include <string>

#include "platform/locale_source.h"

namespace platform::fake {

class FixedLocaleSource final : public LocaleSource {
 public:
  // Exactly these variables are set; every other one is unset.
  explicit FixedLocaleSource(std::map<std::string, std::string, std::less<>> variables = {})
      : variables_(std::move(variables)) {}

  std::optional<std::string> ui_language() const override {
    return ui_language_from([this](std::string_view name) -> std::optional<std::string> {
      auto it = variables_.find(name);
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    });
  }

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace platform::fake
