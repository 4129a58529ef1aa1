// The operating system's user-interface language, from the POSIX locale variables.
//
// Pure functions of the given Environment; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "utils/environment.h"

namespace app_lib::utils {

// The user's preferred language as a locale name with a hyphen ("da-DK", "sv", "pt-BR"):
// the first variable of LANGUAGE (its first non-empty colon-separated entry), LC_ALL,
// LC_MESSAGES and LANG that is set and not empty, with its codeset (".UTF-8") and modifier
// ("@euro") removed and "_" written as "-". Nothing when that value is "C" or "POSIX" (the
// untranslated locale) or when no variable gives a value.
std::optional<std::string> system_ui_language(const Environment& env);

// system_ui_language, or "en-US" when there is none.
std::string os_locale(const Environment& env);

}  // namespace app_lib::utils
