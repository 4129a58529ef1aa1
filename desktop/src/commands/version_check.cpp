/*
 * Asks the back end over HTTP whether this package version is still supported and acts on the
 * answer. check_min_version sends the request, parses the reply and, for an unsupported version,
 * either applies the restrictions at once or, during a recording, sets a flag in AppState.
 * deferred_version_check takes that flag later and runs the whole check again. Window, event and
 * monitor work goes through VersionCheckHooks, and a failure there is logged without ending the
 * check.
 */
#include "commands/version_check.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/http_client.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/mic_monitor_service.h"

namespace app_lib::settings {
namespace {

namespace log = base::log;
using nlohmann::json;

// Gives a reference in both cases, so callers need no null test. The fallback is a single static
// shared by all calls; a real one is owned by hooks.windows, so the reference must not outlive the
// hooks.
WindowServices& windows(const VersionCheckHooks& hooks) {
  static UnwiredWindowServices unwired;
  return hooks.windows ? *hooks.windows : unwired;
}

void emit_unsupported(const VersionCheckHooks& hooks, const std::string& min_version) {
  // A missing event bus is turned into an ordinary error, so it is logged like a failed emission
  // and the caller carries on.
  auto emitted = hooks.emit ? hooks.emit(kVersionUnsupportedEvent, json(min_version))
                            : base::Status<std::string>(base::Err(std::string("no event bus")));
  if (!emitted.ok()) {
    log::error(kVersionCheckTarget, "[VersionCheck] Failed to emit version-unsupported event: {}",
               emitted.error());
  }
}

// Both fields are required with their exact JSON type, min_version even when the version is
// supported: {"supported": true} alone fails with "missing field `min_version`". Further fields
// are ignored.
base::Result<VersionCheckResponse, std::string> parse_response(const std::string& body) {
  json parsed = base::parse_json(body);
  if (parsed.is_discarded()) return base::Err(std::string("body is not valid JSON"));
  if (!parsed.is_object()) return base::Err(std::string("expected a JSON object"));
  auto supported = parsed.find("supported");
  if (supported == parsed.end()) return base::Err(std::string("missing field `supported`"));
  if (!supported->is_boolean()) return base::Err(std::string("`supported` is not a boolean"));
  auto min_version = parsed.find("min_version");
  if (min_version == parsed.end()) return base::Err(std::string("missing field `min_version`"));
  if (!min_version->is_string()) return base::Err(std::string("`min_version` is not a string"));
  return VersionCheckResponse{supported->get<bool>(), min_version->get<std::string>()};
}

bool recording_in_progress(const Container& container) {
  auto state = container.app_state->recording_state->read();
  // A recording whose finalization or discard failed does not count, although is_recording may
  // still be set; otherwise it would go on putting off the restrictions.
  return state->is_recording && !state->finalization_failed && !state->discard_failed;
}

}  // namespace

// The views point at string literals and stay valid for good. An empty one makes the caller log
// the number alone: 503 becomes "503 Service Unavailable", while 418, not in the list, becomes
// "418".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// An error means that no usable answer was obtained, and nothing has been restricted or deferred
// by then. An unsupported version is not an error: it comes back as an answer with supported
// false, whether the restrictions were applied or deferred.
base::Result<VersionCheckResponse, std::string> check_min_version(const VersionCheckHooks& hooks) {
  const std::string& version = hooks.package_version;
  std::string base_url = hooks.api_base_url ? hooks.api_base_url() : std::string();
  std::string url =
      fmt::format("{}/api/version/check/?platform=desktop&version={}", base_url, version);
  log::info(kVersionCheckTarget, "[VersionCheck] Checking min version: {} against {}", version,
            base_url);

  auto container = hooks.container ? hooks.container() : nullptr;
  if (!container) return base::Err(std::string("Container not available"));

  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = kVersionCheckTimeout;
  // Borrows the auth service's HTTP client; the timeout is set on this request alone.
  auto response = container->auth_service->client()->send(request);
  if (!response.ok()) {
    return base::Err(std::string(kVersionCheckRequestFailed) + response.error().message);
  }
  // A reply with a failing status counts as "supported", so a back end in trouble locks nobody
  // out. As this is an answer and not an error, a deferred check that meets a 503 ends here and is
  // not put back.
  if (!response->success()) {
    std::string_view phrase = reason_phrase(response->status);
    std::string status = phrase.empty() ? fmt::format("{}", response->status)
                                        : fmt::format("{} {}", response->status, phrase);
    log::info(kVersionCheckTarget, "[VersionCheck] Endpoint returned {}, assuming supported",
              status);
    return VersionCheckResponse{true, ""};
  }
  auto parsed = parse_response(response->body);
  if (!parsed.ok()) return base::Err("Failed to parse version check response: " + parsed.error());
  VersionCheckResponse answer = std::move(parsed).value();

  if (answer.supported) {
    log::info(kVersionCheckTarget, "[VersionCheck] Version {} is supported", version);
    return answer;
  }
  // Read after the request has returned, so a recording that began while it was under way still
  // defers the restrictions.
  if (recording_in_progress(*container)) {
    log::info(kVersionCheckTarget,
              "[VersionCheck] Version {} is unsupported (min: {}), but a recording is in progress "
              "— deferring restrictions until the meeting ends",
              version, answer.min_version);
    // The flag holds no version and no answer: the later check asks the back end afresh and may
    // find the version supported by then.
    container->app_state->version_check_deferred->store(true);
    emit_unsupported(hooks, answer.min_version);
    return answer;
  }
  log::info(kVersionCheckTarget,
            "[VersionCheck] Version {} is unsupported (min: {}), applying restrictions", version,
            answer.min_version);
  apply_version_restrictions(hooks);
  // Sent after the restrictions have been tried, so pages that react to the event find the
  // lock-down steps already taken.
  emit_unsupported(hooks, answer.min_version);
  // Only a window that says it is hidden is surfaced.
  if (windows(hooks).main_window_visible() == std::optional<bool>(false)) {
    // Reached only for a definite "not visible": an unknown visibility (nullopt) does not equal
    // optional(false), so it leaves the window alone.
    auto surfaced = windows(hooks).surface_main_window();
    if (!surfaced.ok()) {
      log::error(kVersionCheckTarget,
                 "[VersionCheck] Failed to surface window for force update: {}", surfaced.error());
    }
  }
  return answer;
}

void apply_version_restrictions(const VersionCheckHooks& hooks) {
  auto container = hooks.container ? hooks.container() : nullptr;
  if (!container) return;

  if (auto hidden = windows(hooks).hide_ask_panel(); !hidden.ok()) {
    log::error(kVersionCheckTarget, "Failed to hide Ask Pellix panel on restriction: {}",
               hidden.error());
  }
  if (auto hidden = windows(hooks).hide_notification_window(); !hidden.ok()) {
    log::error(kVersionCheckTarget, "Failed to close notification panel on restriction: {}",
               hidden.error());
  }

  // The snapshot shares ownership, so the monitor stays alive while the hook works on it, even if
  // another thread replaces the registered one.
  std::shared_ptr<MicMonitorService> monitor = container->app_state->mic_monitor->snapshot();
  if (monitor && hooks.stop_monitoring_in_place) {
    // The hook clears the flags only when the monitor is running; the line it earns is ours.
    bool was_monitoring = hooks.stop_monitoring_in_place(*monitor);
    if (was_monitoring) {
      log::info(kMicMonitorTarget, "Stopping microphone usage monitoring");
    } else {
      log::warn(kMicMonitorTarget, "Microphone monitoring is not running");
    }
  } else {
    // Covers both no registered monitor and no hook to stop one.
    log::warn(kMicMonitorTarget, "Microphone monitoring is not running");
  }

  if (auto tray = windows(hooks).update_tray_menu(); !tray.ok()) {
    log::error(kVersionCheckTarget, "Failed to update system tray menu: {}",
               tray.error().to_string());
  }
}

void deferred_version_check(const VersionCheckHooks& hooks) {
  auto container = hooks.container ? hooks.container() : nullptr;
  if (!container) return;
  // Taken before the check and not after it: check_min_version sets the flag again when a new
  // recording is running, and clearing it afterwards would lose that deferral.
  if (!container->app_state->take_version_check_deferred()) return;
  log::info(kVersionCheckTarget,
            "[VersionCheck] Recording ended — applying deferred version check");
  auto result = check_min_version(hooks);
  if (!result.ok()) {
    // Puts back what was taken above, so that a check without an answer, say with the network
    // down, is tried again at the next clean-up.
    container->app_state->version_check_deferred->store(true);
    log::error(kVersionCheckTarget,
               "[VersionCheck] Deferred re-check failed, keeping deferral pending: {}",
               result.error());
  }
}

}  // namespace app_lib::settings
