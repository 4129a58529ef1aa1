// AppError: the one error type of the program's own services.
//
// Nineteen variants, each with a fixed display prefix; the texts are part of the contract
// (commands hand them to the pages). The failure classification (upload_failures.h) reads an
// error's HTTP status or transport kind and searches the text only of an error without either
// (one made before or outside a request). Message
// variants carry a string; `Network`, `Io`, `Serialization` and `Framework` wrap an
// underlying library error, which they report as their cause; `Unauthorized` carries nothing.
// A plain value: copyable, no synchronisation needed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace app_lib {

// An error of an underlying library, kept as its display text and debug form.
struct ErrorCause {
  std::string display;
  std::string debug;

  bool operator==(const ErrorCause&) const = default;
};

class AppError {
 public:
  // In the order of the enumeration.
  enum class Kind {
    AudioDevice,
    Recording,
    Authentication,
    Transcription,
    Network,
    Io,
    Serialization,
    Store,
    Window,
    RunEventHandler,
    SystemTray,
    Plugin,
    DeepLink,
    Permission,
    Configuration,
    Framework,
    Image,
    Unauthorized,
    Internal,
  };

  static AppError audio_device(std::string message) {
    return {Kind::AudioDevice, std::move(message)};
  }
  static AppError recording(std::string message) { return {Kind::Recording, std::move(message)}; }
  static AppError authentication(std::string message) {
    return {Kind::Authentication, std::move(message)};
  }
  static AppError transcription(std::string message) {
    return {Kind::Transcription, std::move(message)};
  }
  static AppError store(std::string message) { return {Kind::Store, std::move(message)}; }
  static AppError window(std::string message) { return {Kind::Window, std::move(message)}; }
  static AppError run_event_handler(std::string message) {
    return {Kind::RunEventHandler, std::move(message)};
  }
  static AppError system_tray(std::string message) {
    return {Kind::SystemTray, std::move(message)};
  }
  static AppError plugin(std::string message) { return {Kind::Plugin, std::move(message)}; }
  static AppError deep_link(std::string message) { return {Kind::DeepLink, std::move(message)}; }
  static AppError permission(std::string message) { return {Kind::Permission, std::move(message)}; }
  static AppError configuration(std::string message) {
    return {Kind::Configuration, std::move(message)};
  }
  static AppError image(std::string message) { return {Kind::Image, std::move(message)}; }
  static AppError internal(std::string message) { return {Kind::Internal, std::move(message)}; }
  static AppError unauthorized() { return {Kind::Unauthorized, std::string()}; }

  // Wrapping variants.
  static AppError network(ErrorCause cause) { return {Kind::Network, std::move(cause)}; }
  static AppError io(std::error_code code);
  static AppError serialization(ErrorCause cause) {
    return {Kind::Serialization, std::move(cause)};
  }
  // `cause.display` is the framework error's own text; the display adds the framework prefix.
  static AppError framework(ErrorCause cause) { return {Kind::Framework, std::move(cause)}; }

  // How a request failed below HTTP, for errors of a request that got no answer.
  enum class Transport { timeout, refused, reset, tls, dns, other };

  // The HTTP status of the answer the error stands for, and the transport failure of a request
  // that got none: data for the decisions (retry, keep, end locally), beside the display text.
  AppError&& with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }
  AppError&& with_transport(Transport transport) && {
    transport_ = transport;
    return std::move(*this);
  }
  // The answer's Retry-After, in delta-seconds as the back end sent it (uncapped).
  AppError&& with_retry_after(std::chrono::seconds after) && {
    retry_after_ = after;
    return std::move(*this);
  }
  std::optional<int> http_status() const { return http_status_; }
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  std::optional<Transport> transport() const { return transport_; }

  Kind kind() const { return kind_; }
  // The carried message, or the wrapped error's display text.
  const std::string& message() const { return cause_ ? cause_->display : message_; }
  // Set for the four wrapping variants only.
  const std::optional<ErrorCause>& cause() const { return cause_; }

  // The display text: the variant's prefix followed by the message.
  std::string to_string() const;
  // The variant's name and the carried value's debug form: Recording("No recording in progress").
  std::string debug_string() const;

  // The variant's name, "Recording".
  static std::string_view kind_name(Kind kind);
  // The framework's name as the Framework variant's prefix shows it.
  static constexpr std::string_view kFrameworkName = "shell";

  bool operator==(const AppError&) const = default;

 private:
  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  AppError(Kind kind, ErrorCause cause) : kind_(kind), cause_(std::move(cause)) {}

  Kind kind_;
  std::string message_;
  std::optional<ErrorCause> cause_;
  std::optional<int> http_status_;
  std::optional<Transport> transport_;
  std::optional<std::chrono::seconds> retry_after_;
};

bool operator==(const ErrorCause& a, const ErrorCause& b);

}  // namespace app_lib
