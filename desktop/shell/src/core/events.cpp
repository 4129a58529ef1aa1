/*
 * Checks event names and window labels against fixed ASCII sets, independent of the locale.
 */
#include "shell/events.h"

namespace shell {

namespace {
bool lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool upper_alpha(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

// The first character must be a letter: "a:b/1" passes, "1a" fails.
bool is_valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || !lower_alpha(name.front())) return false;
  for (char c : name) {
    if (!(lower_alpha(c) || digit(c) || c == '-' || c == ':' || c == '/')) return false;
  }
  return true;
}

// Unlike event names, labels may start with any allowed character, so "-1" passes.
bool is_valid_window_label(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    if (!(lower_alpha(c) || upper_alpha(c) || digit(c) || c == '-' || c == '_' || c == '/' ||
          c == ':')) {
      return false;
    }
  }
  return true;
}

}  // namespace shell
