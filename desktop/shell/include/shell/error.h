// shell::Error: the error type of the shell framework (window operations, build, posting to the
// UI thread). A plain value, not synchronised; cheap to copy.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// The framework's name, for callers that render a shell error behind their own prefix
// ("{kFrameworkName} error: {Error::to_string()}").
inline constexpr std::string_view kFrameworkName = "shell";

class Error {
 public:
  enum class Kind {
    window_not_found,  // no window with that label (never created, or destroyed)
    window_exists,     // a second window with a label already in use
    ui_thread_gone,    // the event loop has ended; the closure did not run
    backend,           // the windowing layer refused or failed an operation
    invalid_event,     // an event name outside the accepted form
    setup,             // a plug-in's or the application's set-up hook failed
    config,            // the Context is unusable (duplicate labels, empty identifier...)
  };

  Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error window_not_found(std::string_view label);
  static Error ui_thread_gone();
  static Error backend(std::string message) { return {Kind::backend, std::move(message)}; }
  static Error invalid_event(std::string_view name);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The display text: the message alone ("window not found: main").
  const std::string& to_string() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace shell
