/*
 * Works out which language the program uses and changes it on request. A stored choice wins over
 * the operating system's language. A store that cannot be opened makes effective_locale fall back
 * to the system language, while get_user_locale reports it as an error. Changing the language runs
 * in a fixed order: check, store, save, switch the translations, refresh titles and tray, stopping
 * at the first failure.
 */
#include "commands/locale.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "i18n/i18n.h"
#include "utils/system_locale.h"

namespace app_lib::locale {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The inner cast is needed because std::tolower is undefined for negative values other than EOF,
  // which a non-ASCII byte gives where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string system_locale_code(const utils::Environment& env) {
  std::string os = utils::os_locale(env);
  // "sv-SE" gives "sv"; a name without '-' is kept whole, since find then returns npos.
  std::string language = lower(std::string_view(os).substr(0, os.find('-')));
  return is_one_of(language, {"da", "sv", "sk", "es"}) ? language : "en";
}

base::Result<std::optional<std::string>, std::string> read_user_locale(const StoreOpener& open) {
  auto store = open();
  if (!store.ok()) return base::Err(fmt::format("Failed to get store: {}", store.error()));
  auto value = (*store)->get(kUserLocaleKey);
  if (value && value->is_string()) return std::optional<std::string>(value->get<std::string>());
  return std::optional<std::string>();
}

std::string effective_locale(const StoreOpener& open, const utils::Environment& env) {
  auto stored = read_user_locale(open);
  if (stored.ok() && stored->has_value()) return **stored;
  return system_locale_code(env);
}

CommandResult get_effective_locale(const StoreOpener& open, const utils::Environment& env) {
  return nlohmann::json(effective_locale(open, env));
}

CommandResult set_user_locale(const StoreOpener& open, WindowServices& windows,
                              std::string_view locale) {
  std::string code = lower(locale);
  // Whole codes are compared, so "SV" passes as "sv" but "sv-SE" is refused, before the store is
  // opened.
  if (!is_one_of(code, {"da", "sv", "sk", "es", "en"})) {
    return base::Err(std::string("Unsupported locale"));
  }
  auto store = open();
  if (!store.ok()) return base::Err(fmt::format("Failed to get store: {}", store.error()));
  (*store)->set(kUserLocaleKey, code);
  if (auto saved = (*store)->save(); !saved.ok()) {
    return base::Err(fmt::format("Failed to save store: {}", saved.error()));
  }
  // Reached only once the save succeeded. A tray error below rolls nothing back: the code stays
  // saved and applied.
  i18n::set_locale(code);
  windows.update_window_titles();
  if (auto tray = windows.update_tray_menu(); !tray.ok()) {
    return base::Err(
        fmt::format("Failed to update system tray menu: {}", tray.error().to_string()));
  }
  return nlohmann::json(nullptr);
}

CommandResult get_user_locale(const StoreOpener& open) {
  auto stored = read_user_locale(open);
  if (!stored.ok()) return base::Err(stored.error());
  if (!stored->has_value()) return nlohmann::json(nullptr);
  return nlohmann::json(**stored);
}

CommandResult get_system_locale(const utils::Environment& env) {
  return nlohmann::json(system_locale_code(env));
}

}  // namespace app_lib::locale
