// The effective locale and the four locale commands (get_effective_locale, set_user_locale,
// get_user_locale, get_system_locale).
//
// Languages appear here as two-letter codes ("en", "da", "sv", "sk", "es"), the form the pages
// and the settings store use. Every function is thread-safe: each store operation is atomic,
// and the current translation locale has its own mutex (i18n.h). The bodies are synchronous;
// the dispatcher runs them as tasks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/command_result.h"
#include "key_value_store.h"
#include "utils/environment.h"
#include "windows/window_services.h"

namespace app_lib::locale {

inline constexpr std::string_view kUserLocaleKey = "user_locale";

// The operating system's language as one of the five codes; "en" for any other. Never fails.
std::string system_locale_code(const utils::Environment& env);

// The stored user_locale when it is a JSON string (unchanged); nothing when absent or of
// another type; "Failed to get store: {}" when the store cannot be opened.
base::Result<std::optional<std::string>, std::string> read_user_locale(const StoreOpener& open);

// The stored user_locale when there is one, else system_locale_code. Never fails.
std::string effective_locale(const StoreOpener& open, const utils::Environment& env);

// Commands.
CommandResult get_effective_locale(const StoreOpener& open, const utils::Environment& env);
// Stores the lower-cased two-letter code, applies it to the native texts, retitles the small
// windows and rebuilds the tray menu. Errors: "Unsupported locale", "Failed to get store: {}",
// "Failed to save store: {}", "Failed to update system tray menu: {}".
CommandResult set_user_locale(const StoreOpener& open, WindowServices& windows,
                              std::string_view locale);
CommandResult get_user_locale(const StoreOpener& open);
CommandResult get_system_locale(const utils::Environment& env);

}  // namespace app_lib::locale
