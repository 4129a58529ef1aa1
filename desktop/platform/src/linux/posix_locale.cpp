/*
 * Finds the user's interface language from the locale variables: LANGUAGE first, then LC_ALL,
 * LC_MESSAGES and LANG. ui_language_from() reads them through a lookup function, which for the
 * process is getenv, and to_locale_name() converts the value that wins.
 */
#include <array>
#include <cstdlib>

#include "platform/locale_source.h"

namespace platform {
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

class ProcessLocaleSource final : public LocaleSource {
 public:
  std::optional<std::string> ui_language() const override {
    return ui_language_from([](std::string_view name) -> std::optional<std::string> {
      const char* value = std::getenv(std::string(name).c_str());
      if (!value) return std::nullopt;
      return std::string(value);
    });
  }
};

}  // namespace

std::optional<std::string> ui_language_from(const VariableLookup& lookup) {
  if (auto language = lookup("LANGUAGE")) {
    std::string_view list = *language;
    while (!list.empty()) {
      auto colon = list.find(':');
      std::string_view entry = list.substr(0, colon);
      // The first non-empty entry decides, even when it names no language: ":C:da" skips the empty
      // entry, meets "C" and returns nothing, without trying "da" or the other variables.
      if (!entry.empty()) return to_locale_name(entry);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  for (std::string_view name : std::array<std::string_view, 3>{"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    // Likewise, LC_ALL=C hides a LANG that names a language.
    if (value && !value->empty()) return to_locale_name(*value);
  }
  return std::nullopt;
}

std::unique_ptr<LocaleSource> make_process_locale_source() {
  return std::make_unique<ProcessLocaleSource>();
}

}  // namespace platform
