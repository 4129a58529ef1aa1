// The minimum-version check: asks the back end whether this version is still supported and,
// when it is not, locks the program down (Ask panel and notification window hidden,
// microphone monitoring stopped in place, tray menu rebuilt), tells the pages with
// "version-unsupported" and brings "main" forward. While a recording is in progress only the
// event is sent and the lock-down waits for the recording's clean-up (deferred_version_check).
//
// Thread-safety: every function may run on any runtime thread, several at once; nothing
// serialises them and every step is harmless to repeat. No lock is held across a request, an
// emission or a service call. They block the calling thread (the request is bounded by
// kVersionCheckTimeout), so they run as tasks, never on the UI thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.h"
#include "base/result.h"
#include "container.h"
#include "services/updater/version_check_response.h"
#include "windows/window_services.h"

namespace app_lib {
class MicMonitorService;
}

namespace app_lib::settings {

inline constexpr const char* kVersionCheckTarget = "app_lib::commands::settings";
inline constexpr const char* kMicMonitorTarget = "app_lib::services::mic_monitor_service";
inline constexpr std::chrono::seconds kVersionCheckTimeout{5};
inline constexpr const char* kVersionUnsupportedEvent = "version-unsupported";

// What the check reaches beyond the Container: the window services, the microphone monitor and
// the event bus. The set-up glue fills it from the application handle; tests fill it with
// fakes. An empty `container` means "no Container"; no `windows` means the do-nothing window
// services; another hook left empty counts as a failing step (logged).
struct VersionCheckHooks {
  std::function<std::shared_ptr<Container>()> container;
  // The current API base URL (the Container's in the program).
  std::function<std::string()> api_base_url;
  // The package version, "1.1.0".
  std::string package_version;

  // Emits an event with its JSON payload to every window.
  std::function<base::Status<std::string>(const std::string& event, const nlohmann::json& payload)>
      emit;
  // The Ask panel, the notification window, the tray menu and "main".
  std::shared_ptr<WindowServices> windows;
  // Stops a registered monitor in place: when it is monitoring, clears is_monitoring,
  // notification_shown and was_recording_during_session and answers true; answers false when
  // it was not monitoring. The service stays registered.
  std::function<bool(MicMonitorService& monitor)> stop_monitoring_in_place;
};

// The start of the error text of a check whose request got no answer (no network, or the back
// end down).
inline constexpr std::string_view kVersionCheckRequestFailed = "Version check request failed: ";

// settings::check_min_version: one check. Errors: "Container not available", "Version check
// request failed: {}", "Failed to parse version check response: {}". A status outside 200 to
// 299 answers {supported: true, min_version: ""}.
base::Result<VersionCheckResponse, std::string> check_min_version(const VersionCheckHooks& hooks);

// settings::apply_version_restrictions: the lock-down; each failing step is logged and the
// next one taken. Does nothing without a Container.
void apply_version_restrictions(const VersionCheckHooks& hooks);

// settings::deferred_version_check: when AppState::version_check_deferred is set, takes it
// and runs the check; a failing check sets it again for the next clean-up.
void deferred_version_check(const VersionCheckHooks& hooks);

// The standard reason phrase of an HTTP status ("Service Unavailable"), or "" when unknown.
std::string_view reason_phrase(long status);

}  // namespace app_lib::settings
