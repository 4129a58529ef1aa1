// Translation of the program's native texts (tray menu, quit dialog, the small windows'
// titles) from the Fluent resources compiled in, in the current translation locale.
//
// The current translation locale is one process-wide string behind a mutex: it does not exist
// until `init_from_system` creates it (reading it before then gives "en-US", setting it does
// nothing); from then on it always holds one of "en-US", "da-DK", "sv-SE", "sk-SK", "es-ES".
// Every function here is thread-safe; the mutex is held only to copy or replace the string.
#pragma once

#include <string>
#include <string_view>

#include "i18n/fluent.h"
#include "utils/environment.h"

namespace app_lib::i18n {

// The full locale code for a two-letter language code, case-insensitively: "da" "da-DK",
// "sv" "sv-SE", "sk" "sk-SK", "es" "es-ES"; anything else (including "en", full codes such
// as "da-DK", unknown languages and "") gives "en-US".
std::string normalize_locale(std::string_view code);

// Creates the current translation locale from the operating system's language (the part
// before its first "-", normalised). Only the first call has an effect.
void init_from_system(const utils::Environment& env = utils::Environment::process());

// Normalises `code` and makes it the current translation locale; does nothing before
// init_from_system.
void set_locale(std::string_view code);

// A copy of the current translation locale ("en-US" before init_from_system).
std::string current_locale();

// The text of message `id` ("system_tray.open_pellix") in the current translation locale,
// or `id` itself when the locale, the resource or the message is unusable.
std::string translate(std::string_view id, const FluentArgs& args = {});

// The same in a given locale code (what translate does after copying the current locale).
std::string translate_in(std::string_view locale, std::string_view id, const FluentArgs& args = {});

// True when `code` is a well-formed Unicode language identifier ("en-US", "sr-Latn-RS",
// "de"): a language subtag, then optional script, region and variant subtags, separated by
// "-" or "_".
bool is_language_identifier(std::string_view code);

}  // namespace app_lib::i18n
