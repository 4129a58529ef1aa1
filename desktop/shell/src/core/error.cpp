/*
 * Builds errors that pair a kind for code to test with a text for people.
 */
#include "shell/error.h"

#include <fmt/format.h>

namespace shell {

Error Error::window_not_found(std::string_view label) {
  return {Kind::window_not_found, fmt::format("window not found: {}", label)};
}

Error Error::ui_thread_gone() { return {Kind::ui_thread_gone, "the event loop has ended"}; }

// Quotes at most 64 bytes of the name, with control characters escaped by {:?}.
Error Error::invalid_event(std::string_view name) {
  return {Kind::invalid_event,
          fmt::format("invalid event name {:?}: use lower-case letters, digits, '-', ':' and '/'",
                      std::string(name.substr(0, 64)))};
}

}  // namespace shell
