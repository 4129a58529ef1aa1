/*
 * Turns an AppError into its two texts. The display text joins the kind's fixed prefix with the
 * message; the debug text puts the message, quoted, or the cause's own debug form inside the
 * kind's name. Both rest on a switch over the kind, so a new kind needs an entry in prefix and in
 * kind_name.
 */
#include "app_error.h"

#include <fmt/format.h>

namespace app_lib {
namespace {

// Wraps the text in quotes and escapes quotes, backslashes, line feeds, carriage returns and tabs:
// say "hi" becomes "say \"hi\"". Other bytes pass unchanged, so UTF-8 stays readable.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string_view prefix(AppError::Kind kind) {
  using K = AppError::Kind;
  // There is no default case, so compilers that check enum switches can point out a kind without
  // an entry. The return after the switch serves values outside the enumeration.
  switch (kind) {
    case K::AudioDevice:
      return "Audio device error: ";
    case K::Recording:
      return "Recording error: ";
    case K::Authentication:
      return "Authentication error: ";
    case K::Transcription:
      return "Transcription error: ";
    case K::Network:
      return "Network error: ";
    case K::Io:
      return "IO error: ";
    case K::Serialization:
      return "Serialization error: ";
    case K::Store:
      return "Store error: ";
    case K::Window:
      return "Window management error: ";
    case K::RunEventHandler:
      return "macOS delegate error: ";  // the text the program has always shown
    case K::SystemTray:
      return "System tray error: ";
    case K::Plugin:
      return "Plugin initialization error: ";
    case K::DeepLink:
      return "Deep link error: ";
    case K::Permission:
      return "Permission error: ";
    case K::Configuration:
      return "Configuration error: ";
    case K::Framework:
      return "";  // built from kFrameworkName
    case K::Image:
      return "Image processing error: ";
    case K::Unauthorized:
      // No colon follows, since this kind carries no message to put after it.
      return "Unauthorized";
    case K::Internal:
      return "Internal error: ";
  }
  return "";
}

}  // namespace

bool operator==(const ErrorCause& a, const ErrorCause& b) {
  return a.display == b.display && a.debug == b.debug;
}

// The display is the system's message alone, the debug form adds value and category. Code 2 of the
// generic category gives Os { code: 2, category: generic, message: "..." }; the doubled braces are
// fmt's escape for single ones.
AppError AppError::io(std::error_code code) {
  return {Kind::Io,
          ErrorCause{code.message(),
                     fmt::format("Os {{ code: {}, category: {}, message: {} }}", code.value(),
                                 code.category().name(), debug_quoted(code.message()))}};
}

std::string_view AppError::kind_name(Kind kind) {
  using K = Kind;
  switch (kind) {
    case K::AudioDevice:
      return "AudioDevice";
    case K::Recording:
      return "Recording";
    case K::Authentication:
      return "Authentication";
    case K::Transcription:
      return "Transcription";
    case K::Network:
      return "Network";
    case K::Io:
      return "Io";
    case K::Serialization:
      return "Serialization";
    case K::Store:
      return "Store";
    case K::Window:
      return "Window";
    case K::RunEventHandler:
      // The one name that differs from its enumerator.
      return "MacOSDelegate";
    case K::SystemTray:
      return "SystemTray";
    case K::Plugin:
      return "Plugin";
    case K::DeepLink:
      return "DeepLink";
    case K::Permission:
      return "Permission";
    case K::Configuration:
      return "Configuration";
    case K::Framework:
      return "Framework";
    case K::Image:
      return "Image";
    case K::Unauthorized:
      return "Unauthorized";
    case K::Internal:
      return "Internal";
  }
  return "";
}

std::string AppError::to_string() const {
  if (kind_ == Kind::Unauthorized) return std::string(prefix(kind_));
  // Framework's entry in prefix is empty, so its prefix is put together here: a message "x" gives
  // "shell error: x".
  if (kind_ == Kind::Framework) return fmt::format("{} error: {}", kFrameworkName, message());
  return fmt::format("{}{}", prefix(kind_), message());
}

std::string AppError::debug_string() const {
  if (kind_ == Kind::Unauthorized) return "Unauthorized";
  // A cause's debug form goes in as it is, because quoting it again would escape its own quotes; a
  // plain message is quoted here.
  const std::string inner = cause_ ? cause_->debug : debug_quoted(message_);
  return fmt::format("{}({})", kind_name(kind_), inner);
}

}  // namespace app_lib
