#include "utils/system_locale.h"

#include <array>
#include <string_view>

namespace app_lib::utils {
namespace {

// "da_DK.UTF-8@euro" -> "da-DK"; nothing for the untranslated locale or an empty name.
std::optional<std::string> to_locale_name(std::string_view value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
  std::string name(value);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  return name;
}

}  // namespace

std::optional<std::string> system_ui_language(const Environment& env) {
  if (auto language = env.get("LANGUAGE")) {
    std::string_view list = *language;
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view entry = list.substr(0, colon);
      if (!entry.empty()) return to_locale_name(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (std::string_view name : std::array<std::string_view, 3>{"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env.get(name);
    if (value && !value->empty()) return to_locale_name(*value);
  }
  return std::nullopt;
}

std::string os_locale(const Environment& env) {
  return system_ui_language(env).value_or("en-US");
}

}  // namespace app_lib::utils
