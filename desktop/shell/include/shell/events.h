// Events of the shell: window events (to the window-event handler), run events (to the
// run-event handler given to App::run), and the checks on event names of the event bus.
// Plain values; each event object lives on the UI thread for the duration of one handler call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct WindowEvent {
  enum class Kind {
    close_requested,  // the user or Window::close asked to close; prevent_close() keeps it
    focused,          // focus changed; see `focused`
    destroyed,        // the window is gone; its label is free
    page_loaded,      // the window began showing a new document (a reload included)
  };
  explicit WindowEvent(Kind k, bool is_focused = false) : kind(k), focused(is_focused) {}

  Kind kind;
  bool focused = false;  // for Kind::focused: true when the window gained the focus

  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

struct RunEvent {
  enum class Kind {
    ready,           // the loop runs: set-up has returned, windows exist
    exit_requested,  // exit(code) or request_exit(), or the last window was destroyed
    exit,            // the loop is about to end; nothing more is delivered
    resumed,         // the system woke from sleep (AppHandle::notify_resumed)
  };
  explicit RunEvent(Kind k, std::optional<int> code = std::nullopt) : kind(k), exit_code(code) {}

  Kind kind;
  // For exit_requested: the code of AppHandle::exit, none for request_exit or the last window.
  std::optional<int> exit_code;

  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

// Event names of the bus: 1 to 128 characters from lower-case ASCII letters, digits, '-', ':'
// and '/', beginning with a letter ("recording-finalized", "deep-link://new-url"). Everything
// else (upper case, blanks, quotes, dots, underscores, non-ASCII) is refused before use.
bool is_valid_event_name(std::string_view name);

// Window labels: 1 to 64 characters from ASCII letters, digits, '-', '_', '/' and ':'.
bool is_valid_window_label(std::string_view label);

// Emitted by the shell to every window, with a null payload, when the colour scheme that the
// pages' `prefers-color-scheme` follows may have changed (the desktop's, or the toolkit's own
// setting). The engine reports such a change to a page's media-query listeners only when it
// next updates that page's rendering, which some compositors delay for a long time; a page that
// follows the scheme reads `matchMedia("(prefers-color-scheme: dark)")` afresh on this event.
inline constexpr std::string_view kColorSchemeChangedEvent = "color-scheme-changed";

// Where an emission goes: every window, or the windows with one label.
struct EventTarget {
  std::optional<std::string> label;  // none: all windows
  static EventTarget all() { return {}; }
  static EventTarget window(std::string l) { return {std::move(l)}; }
};

}  // namespace shell
