// The program's crash reporting: the one process-wide crash-report client, started when the
// pages pass a DSN (`init`), with the user the pages set (`set_user_context`).
//
// Thread-safe. The commands run on the UI thread; `capture_message` and `add_breadcrumb` may
// be called from any thread and do nothing while no client is active.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/http_client.h"
#include "sentry_integration/client.h"

namespace app_lib::sentry_integration {

inline constexpr const char* kLogTarget = "app_lib::sentry_integration";

// Where clients send and where crash files live. Set once at start-up, before the pages can
// call `init`; a client made without it uses a default HTTP client and keeps no crash files.
struct Settings {
  std::shared_ptr<platform::HttpClient> http;
  std::optional<std::filesystem::path> crash_dir;
  // The options a client starts from; the DSN, release and environment are filled by init.
  ClientOptions defaults;
};
void configure(Settings settings);

// Body of `init_sentry_with_dsn`. On success the new client is the process-wide client (an
// earlier one is closed after it has been replaced, flushing within its shut-down time-out),
// the crash handlers are installed, a crash file of an earlier run is sent, and the scope tag
// "build_target" is set. Errors: "Sentry DSN is empty", "Invalid Sentry DSN: {reason}".
base::Status<std::string> init(const std::string& dsn, const std::string& release,
                               const std::string& environment, const std::string& build_target);

// Body of `set_user_context`: replaces the user of the active client's scope; without an active
// client it does nothing (the user is not kept for a later client).
void set_user_context(std::optional<std::string> user_id, std::optional<std::string> username,
                      std::optional<std::string> email);

// Reports from other parts of the program; no-ops without an active client. Answer the event id
// or "".
std::string capture_message(std::string message, Level level,
                            const std::map<std::string, std::string>& tags = {});
void add_breadcrumb(Breadcrumb breadcrumb);

// The active client, or null.
std::shared_ptr<SentryClient> current_client();

// Closes the active client (flushing within its shut-down time-out). Called once at exit.
void shutdown();

}  // namespace app_lib::sentry_integration
