/*
 * Reads and writes the preferences through a store opener that is called anew for each operation,
 * and answers the commands built on them. Readers fold every failure into "absent" and leave the
 * default to their caller, while writers report a failed open or save as an error text. Where a
 * setting also has a live effect, on the overlay or the base URLs, saving comes first and the
 * effect follows only if it succeeded. The Ask-panel restriction is different: it changes an
 * in-memory flag and does not touch the store.
 */
#include "commands/settings.h"

#include <fmt/format.h>

#include "app_error.h"
#include "base/log.h"
#include "utils/api_urls.h"

namespace app_lib::settings {
namespace {

constexpr std::string_view kTarget = "app_lib::commands::settings";

// A store that does not open and a key that is not there both come back as nothing, so the typed
// readers below have one absent case to handle.
std::optional<nlohmann::json> read(const StoreOpener& open, std::string_view key) {
  auto store = open();
  if (!store.ok()) return std::nullopt;
  return (*store)->get(key);
}

}  // namespace

std::optional<std::string> read_string(const StoreOpener& open, std::string_view key) {
  auto value = read(open, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// There is no conversion between types: an overlay_enabled stored as the text "false" is no
// boolean, so it reads as absent and read_overlay_enabled answers true.
std::optional<bool> read_bool(const StoreOpener& open, std::string_view key) {
  auto value = read(open, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

base::Status<std::string> write(const StoreOpener& open, std::string_view key,
                                nlohmann::json value) {
  auto store = open();
  if (!store.ok()) return base::Err(store.error());
  // A value that cannot be written does not stay in memory either, to be saved later by chance.
  auto previous = (*store)->get(key);
  (*store)->set(key, std::move(value));
  // On failure the memory goes back to what it held before. If color_theme was "dark" and saving
  // "light" fails, it reads "dark" again; a key that did not exist is removed, not set to null.
  // The caller still gets the error of the save.
  auto saved = (*store)->save();
  if (!saved.ok()) {
    if (previous) {
      (*store)->set(key, std::move(*previous));
    } else {
      (*store)->remove(key);
    }
  }
  return saved;
}

bool read_overlay_enabled(const StoreOpener& open) {
  return read_bool(open, kOverlayEnabled).value_or(true);
}

bool read_mic_monitoring_enabled(const StoreOpener& open) {
  return read_bool(open, kMicMonitoringEnabled).value_or(true);
}

// Applies no default, so callers can tell a preference never stored from a stored false.
std::optional<bool> read_autostart_enabled(const StoreOpener& open) {
  return read_bool(open, kAutostartEnabled);
}

CommandResult set_color_theme(const StoreOpener& open, std::string_view theme) {
  base::log::info(kTarget, "Setting color theme: {}", theme);
  if (auto saved = write(open, kColorTheme, std::string(theme)); !saved.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save color theme: {}", saved.error())).to_string());
  }
  return nlohmann::json(nullptr);
}

CommandResult get_color_theme(const StoreOpener& open) {
  return nlohmann::json(read_string(open, kColorTheme).value_or("system"));
}

CommandResult set_overlay_enabled(const StoreOpener& open, WindowServices& windows, bool enabled) {
  base::log::info(kTarget, "Setting overlay enabled: {}", enabled);
  // A failed save returns before the refresh, so the overlay is not refreshed for a preference
  // that was not kept.
  if (auto saved = write(open, kOverlayEnabled, enabled); !saved.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save overlay setting: {}", saved.error()))
            .to_string());
  }
  if (auto refreshed = windows.refresh_overlay_visibility(); !refreshed.ok()) {
    return base::Err(refreshed.error());
  }
  return nlohmann::json(nullptr);
}

CommandResult get_overlay_enabled(const StoreOpener& open) {
  return nlohmann::json(read_overlay_enabled(open));
}

CommandResult set_ask_pellix_panel_restriction(std::atomic<bool>& restricted_flag,
                                               WindowServices& windows, bool restricted) {
  base::log::info(kTarget, "Setting Ask Pellix panel restriction (feature flag): {}", restricted);
  // Set before the panel is hidden, so the restriction holds even when hiding fails. Lifting it
  // changes the flag alone and does not bring the panel back.
  restricted_flag.store(restricted);
  if (restricted) {
    if (auto hidden = windows.hide_ask_panel(); !hidden.ok()) {
      base::log::error(kTarget, "Failed to hide Ask Pellix panel on feature flag restriction: {}",
                       hidden.error());
    }
  }
  return nlohmann::json(nullptr);
}

CommandResult get_available_api_urls() {
  nlohmann::json list = nlohmann::json::array();
  // Each push adds a two-element array such as [label, api]. The list must start out as an array,
  // because nlohmann's push_back on an object would take the two strings as a key and its value.
  for (const auto& urls : utils::kBackEnds) list.push_back({urls.label, urls.api});
  return list;
}

CommandResult get_current_api_url(const utils::ApiUrls& urls) { return nlohmann::json(urls.api()); }

CommandResult get_web_app_base_url(const utils::ApiUrls& urls) {
  return nlohmann::json(urls.web_app());
}

CommandResult set_api_url(utils::ApiUrls& urls, const StoreOpener& open, std::string_view url) {
  auto store = open();
  // A store that cannot be opened is reported like a failed save: answering success would
  // tell the page that the back end changed when nothing did.
  if (!store.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save API URL: {}", store.error())).to_string());
  }
  (*store)->set(utils::kApiBaseUrlKey, std::string(url));
  if (auto saved = (*store)->save(); !saved.ok()) {
    return base::Err(
        AppError::store(fmt::format("Failed to save API URL: {}", saved.error())).to_string());
  }
  // Both live URLs change only past the save, and the web-app URL is derived from the same url, so
  // the two belong to one back end.
  urls.set_api(std::string(url));
  urls.set_web_app(std::string(utils::web_app_url_for(url)));
  return nlohmann::json(nullptr);
}

}  // namespace app_lib::settings
