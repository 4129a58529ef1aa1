// LocaleSource: the operating system's user-interface language.
//
// `ui_language` is the preferred language as a locale name with a hyphen ("da-DK", "sv",
// "pt-BR"), or nothing when the system names no language or the untranslated one ("C",
// "POSIX"). Implementations are thread-safe as long as nobody changes the environment they
// read at the same time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class LocaleSource {
 public:
  virtual ~LocaleSource() = default;
  virtual std::optional<std::string> ui_language() const = 0;
};

// Reads one environment variable: its value (possibly empty), or nothing when it is unset.
using VariableLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The POSIX rule over `lookup`: the first of LANGUAGE (its first non-empty colon-separated
// entry), LC_ALL, LC_MESSAGES and LANG that is set and not empty, with its codeset (".UTF-8")
// and modifier ("@euro") removed and "_" written as "-".
std::optional<std::string> ui_language_from(const VariableLookup& lookup);

// The POSIX locale variables of this process (getenv).
std::unique_ptr<LocaleSource> make_process_locale_source();

}  // namespace platform
