/*
 * Holds the process-wide current locale and turns message ids into text. init_from_system stores
 * the first value, set_locale replaces it afterwards, and translate reads it before handing over
 * to translate_in. That function parses the locale's resource and builds a new bundle on each
 * call, so only the locale slot needs the mutex. When no message can be had, the caller gets the
 * id back.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/thread_annotations.h"
#include "i18n/resources.h"
#include "utils/system_locale.h"

namespace app_lib::i18n {
namespace {

struct CurrentLocale {
  base::Mutex mutex;
  std::optional<std::string> value GUARDED_BY(mutex);  // nothing until init_from_system
};

CurrentLocale& current() {
  // Built on first use, which C++ makes safe between threads.
  static CurrentLocale slot;
  return slot;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [pred](char c) { return pred(static_cast<unsigned char>(c)) != 0; });
}

// "system_tray.open_pellix" -> "system-tray-open-pellix".
std::string message_name(std::string_view id) {
  std::string name(id);
  std::replace(name.begin(), name.end(), '.', '-');
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

}  // namespace

// Matches bare language codes only: "DA" gives "da-DK", but "da-DK" itself falls through to
// "en-US".
std::string normalize_locale(std::string_view code) {
  std::string c = lower(code);
  if (c == "da") return "da-DK";
  if (c == "sv") return "sv-SE";
  if (c == "sk") return "sk-SK";
  if (c == "es") return "es-ES";
  return "en-US";
}

void init_from_system(const utils::Environment& env) {
  std::string os = utils::os_locale(env);
  // Cuts the region off first, so "sv-FI" becomes "sv" and then "sv-SE".
  std::string normalized = normalize_locale(std::string_view(os).substr(0, os.find('-')));
  auto& slot = current();
  base::MutexLock lock(slot.mutex);
  // The first call wins; a repeated one does not undo set_locale.
  if (!slot.value) slot.value = std::move(normalized);
}

void set_locale(std::string_view code) {
  std::string normalized = normalize_locale(code);
  auto& slot = current();
  base::MutexLock lock(slot.mutex);
  // Before init_from_system has run, this changes nothing.
  if (slot.value) slot.value = std::move(normalized);
}

std::string current_locale() {
  auto& slot = current();
  base::MutexLock lock(slot.mutex);
  return slot.value.value_or("en-US");
}

std::string translate(std::string_view id, const FluentArgs& args) {
  return translate_in(current_locale(), id, args);
}

std::string translate_in(std::string_view locale, std::string_view id, const FluentArgs& args) {
  if (!is_language_identifier(locale)) return std::string(id);
  FluentResource resource = parse_fluent(resource_for(locale));
  // One unparsable entry, or a duplicate id below, makes every lookup in this locale return its
  // id.
  if (!resource.errors.empty()) return std::string(id);
  FluentBundle bundle{std::string(locale)};
  if (!bundle.add_resource(resource).empty()) return std::string(id);
  const FluentEntry* message = bundle.get_message(message_name(id));
  if (message == nullptr || !message->value) return std::string(id);
  std::vector<std::string> errors;  // formatting problems do not change the answer
  return bundle.format_pattern(*message->value, args, errors);
}

bool is_language_identifier(std::string_view code) {
  std::vector<std::string_view> subtags;
  while (true) {
    auto sep = code.find_first_of("-_");
    subtags.push_back(code.substr(0, sep));
    if (sep == std::string_view::npos) break;
    code.remove_prefix(sep + 1);
  }
  std::size_t i = 0;
  // language: 2-3 or 5-8 letters, or "root"
  std::string_view language = subtags[i++];
  // all_of is true for empty text, so the size tests are what reject "" and a leading separator.
  if (!all_of(language, std::isalpha) || language.size() < 2 || language.size() == 4 ||
      language.size() > 8) {
    return false;
  }
  // Script and region are optional but ordered: "zh-Hant-TW" passes both steps.
  if (i < subtags.size() && subtags[i].size() == 4 && all_of(subtags[i], std::isalpha)) ++i;
  if (i < subtags.size() && ((subtags[i].size() == 2 && all_of(subtags[i], std::isalpha)) ||
                             (subtags[i].size() == 3 && all_of(subtags[i], std::isdigit)))) {
    ++i;
  }
  for (; i < subtags.size(); ++i) {
    std::string_view v = subtags[i];
    bool variant = (v.size() >= 5 && v.size() <= 8 && all_of(v, std::isalnum)) ||
                   (v.size() == 4 && std::isdigit(static_cast<unsigned char>(v[0])) &&
                    all_of(v, std::isalnum));
    // Whatever remains must be a variant, such as "1996" in "de-1996". The empty subtag of "en-"
    // fails here.
    if (!variant) return false;
  }
  return true;
}

}  // namespace app_lib::i18n
