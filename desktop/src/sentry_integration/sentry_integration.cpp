#include "sentry_integration/sentry_integration.h"

#include <mutex>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "sentry_integration/crash_handler.h"
#include "sentry_integration/dsn.h"

namespace app_lib::sentry_integration {
namespace {

base::Mutex g_settings_mutex;
Settings g_settings GUARDED_BY(g_settings_mutex);

// CRASH_REPORT_GUARD: the slot of the active client. Its mutex is held while the client is
// exchanged and the tag set; the client itself is thread-safe.
base::Mutex g_guard_mutex;
std::shared_ptr<SentryClient> g_client GUARDED_BY(g_guard_mutex);

Settings settings_copy() {
  base::MutexLock lock(g_settings_mutex);
  return g_settings;
}

}  // namespace

void configure(Settings settings) {
  base::MutexLock lock(g_settings_mutex);
  g_settings = std::move(settings);
}

base::Status<std::string> init(const std::string& dsn, const std::string& release,
                               const std::string& environment, const std::string& build_target) {
  if (dsn.empty()) {
    base::log::warn(kLogTarget, "Sentry DSN is empty, error tracking will be disabled");
    return base::Err(std::string("Sentry DSN is empty"));
  }
  base::log::info(kLogTarget, "Initializing Sentry error tracking...");
  auto parsed = parse_dsn(dsn);
  if (!parsed.ok()) return base::Err("Invalid Sentry DSN: " + parsed.error());

  Settings settings = settings_copy();
  ClientOptions options = settings.defaults;
  options.dsn = std::move(parsed).value();
  options.release = release;
  options.environment = environment;
  auto http = settings.http ? settings.http : platform::HttpClient::create_default();
  auto client = std::make_shared<SentryClient>(std::move(options), std::move(http));

  std::shared_ptr<SentryClient> previous;
  {
    base::MutexLock lock(g_guard_mutex);
    previous = std::exchange(g_client, client);
    // The scope outlives a re-initialisation: the user set for the earlier client stays.
    if (previous) client->set_user(previous->user());
    client->set_tag("build_target", build_target);
  }
  // The earlier client goes after the new one is bound: its flush cannot lose a report made
  // meanwhile, and no report finds the slot empty.
  if (previous) previous->close();

  if (settings.crash_dir) {
    set_crash_context(release, environment, build_target);
    if (install_crash_handlers(*settings.crash_dir)) {
      send_pending_crash(*client, *settings.crash_dir);
    } else {
      base::log::warn(kLogTarget, "Crash directory {} is not usable", settings.crash_dir->string());
    }
  }
  base::log::info(kLogTarget, "Sentry initialized successfully");
  return base::ok();
}

void set_user_context(std::optional<std::string> user_id, std::optional<std::string> username,
                      std::optional<std::string> email) {
  auto client = current_client();
  if (!client) return;
  client->set_user(User{std::move(user_id), std::move(username), std::move(email)});
}

std::string capture_message(std::string message, Level level,
                            const std::map<std::string, std::string>& tags) {
  auto client = current_client();
  return client ? client->capture_message(std::move(message), level, tags) : std::string();
}

void add_breadcrumb(Breadcrumb breadcrumb) {
  if (auto client = current_client()) client->add_breadcrumb(std::move(breadcrumb));
}

std::shared_ptr<SentryClient> current_client() {
  base::MutexLock lock(g_guard_mutex);
  return g_client;
}

void shutdown() {
  std::shared_ptr<SentryClient> client;
  {
    base::MutexLock lock(g_guard_mutex);
    client = std::move(g_client);
  }
  if (client) client->close();
}

}  // namespace app_lib::sentry_integration
