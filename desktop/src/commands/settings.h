// The settings store "settings.json" and the settings commands: its six keys and the reading
// rule, the shared readers of the boolean preferences, the colour theme, the overlay
// preference, the Ask-panel feature flag, and the back end's base URLs
// (get_available_api_urls, get_current_api_url, get_web_app_base_url, set_api_url).
//
// The reading rule: a key's value counts only when it has the key's JSON type; a missing key,
// any other type (null included) and a store that cannot be opened count as absent, and the
// default applies. Readers never write a default back and never fail.
//
// Plain synchronous bodies; the dispatcher extracts their arguments and runs them on the UI
// thread or as tasks. Thread-safe: each store operation is atomic by itself and no body holds
// the store across two of them.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_result.h"
#include "key_value_store.h"
#include "utils/api_urls.h"
#include "windows/window_services.h"

namespace app_lib::settings {

// The six keys of "settings.json" (JSON type, value when absent).
inline constexpr std::string_view kSettingsStoreName = "settings.json";
inline constexpr std::string_view kApiBaseUrl = "api_base_url";         // string, none
inline constexpr std::string_view kUserLocale = "user_locale";          // string, none
inline constexpr std::string_view kColorTheme = "color_theme";          // string, "system"
inline constexpr std::string_view kOverlayEnabled = "overlay_enabled";  // boolean, true
inline constexpr std::string_view kMicMonitoringEnabled =
    "mic_monitoring_enabled";                                               // boolean, true
inline constexpr std::string_view kAutostartEnabled = "autostart_enabled";  // boolean, unknown

// The reading rule for a string or boolean key.
std::optional<std::string> read_string(const StoreOpener& open, std::string_view key);
std::optional<bool> read_bool(const StoreOpener& open, std::string_view key);

// Sets one key and saves at once: the store's error text when it cannot be opened or saved
// (after a failed save the value stays in the in-memory store). For writers in other
// subsystems (the monitoring commands, the overlay and autostart commands).
base::Status<std::string> write(const StoreOpener& open, std::string_view key,
                                nlohmann::json value);

// overlay_enabled, default true.
bool read_overlay_enabled(const StoreOpener& open);
// mic_monitoring_enabled, default true.
bool read_mic_monitoring_enabled(const StoreOpener& open);
// autostart_enabled; nothing means no preference.
std::optional<bool> read_autostart_enabled(const StoreOpener& open);

// Stores any string as color_theme; a store that cannot be opened or saved is ignored.
// Answers null.
CommandResult set_color_theme(const StoreOpener& open, std::string_view theme);
// color_theme (an empty string too), or "system".
CommandResult get_color_theme(const StoreOpener& open);
// Stores overlay_enabled (store failures ignored), then refreshes the overlay. Answers null,
// or the refresh's error text; the stored value stays either way.
CommandResult set_overlay_enabled(const StoreOpener& open, WindowServices& windows, bool enabled);
// read_overlay_enabled.
CommandResult get_overlay_enabled(const StoreOpener& open);
// Sets the Ask-panel feature flag (AppState::ask_pellix_panel_restricted) and, when
// restricted, hides the Ask panel (a failure is logged). Answers null.
CommandResult set_ask_pellix_panel_restriction(std::atomic<bool>& restricted_flag,
                                               WindowServices& windows, bool restricted);

// [[label, API base URL], ...] for production, staging and local, in that order.
CommandResult get_available_api_urls();
// The current API base URL, as a JSON string.
CommandResult get_current_api_url(const utils::ApiUrls& urls);
// The current web-app base URL, as a JSON string.
CommandResult get_web_app_base_url(const utils::ApiUrls& urls);
// Stores `url` as api_base_url and, once saved, makes it the API base URL (unchecked) with the
// web-app base URL that goes with it. Error: "Store error: Failed to save API URL: {}" when
// the store cannot be opened or saved; the current values then stay as they were.
CommandResult set_api_url(utils::ApiUrls& urls, const StoreOpener& open, std::string_view url);

}  // namespace app_lib::settings
