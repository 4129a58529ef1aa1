/*
 * Builds crash-report events and posts them from one background thread. A captured message becomes
 * a JSON event, has its missing members and the shared scope added, is serialised into an envelope
 * on the calling thread and waits in a bounded queue, from which the sender takes one envelope at
 * a time. `mutex_` guards the scope, the queue, the in-flight count and the closed flag, and one
 * condition variable serves the sender as well as callers waiting in `flush` or `close`. Closing
 * refuses new events first, then waits for the queue, then stops and joins the sender.
 */
#include "sentry_integration/client.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/utsname.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <random>

#include "base/log.h"
#include "base/runtime.h"

#ifndef PELLIX_VERSION
#define PELLIX_VERSION "0.0.0"
#endif

namespace app_lib::sentry_integration {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::sentry_integration";
constexpr std::string_view kSdkName = "pellix.native";
constexpr std::chrono::seconds kRequestTimeout{30};

std::string client_name() { return fmt::format("{}/{}", kSdkName, PELLIX_VERSION); }

// Splits the time into whole seconds and truncated milliseconds, because `strftime` has no
// fractions: 1.25 gives 1 and 250, so "1970-01-01T00:00:01.250Z". `gmtime_r` yields UTC, as the
// `Z` says, and fills a local `tm`, so threads share no buffer.
std::string rfc3339(double seconds) {
  auto whole = static_cast<std::time_t>(seconds);
  auto millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000);
  std::tm tm{};
  gmtime_r(&whole, &tm);
  std::array<char, 32> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buffer.data(), millis);
}

json os_and_device_contexts() {
  utsname info{};
  json contexts = json::object();
  if (uname(&info) == 0) {
    contexts["os"] = {
        {"name", info.sysname}, {"version", info.release}, {"kernel_version", info.version}};
    contexts["device"] = {{"arch", info.machine}};
  }
  return contexts;
}

int add_module(dl_phdr_info* info, size_t, void* user) {
  if (info->dlpi_name && *info->dlpi_name) {
    (*static_cast<json*>(user))[info->dlpi_name] = "";
  }
  return 0;
}

json loaded_modules() {
  json modules = json::object();
  dl_iterate_phdr(add_module, &modules);
  return modules;
}

json user_json(const User& user) {
  json out = json::object();
  if (user.id) out["id"] = *user.id;
  if (user.username) out["username"] = *user.username;
  if (user.email) out["email"] = *user.email;
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  return "error";
}

std::string new_event_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Each half is padded to 16 digits, so a draw of 10 becomes "000000000000000a" and the id keeps
  // its 32 digits. The generator is per thread and needs no lock.
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

json capture_stacktrace(int skip) {
  std::array<void*, 64> addresses{};
  // `backtrace` fills the array innermost first and cuts off the outermost frames beyond 64. The
  // loop below runs backwards to `skip`: with 5 addresses and a `skip` of 2 it emits indexes 4, 3
  // and 2, and with `skip` at or above the count it emits none.
  int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
  json frames = json::array();
  // Sentry lists frames oldest first.
  for (int i = count - 1; i >= skip; --i) {
    json frame = {
        {"instruction_addr", fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(addresses[i]))}};
    Dl_info info{};
    if (dladdr(addresses[i], &info) != 0) {
      if (info.dli_fname) frame["package"] = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        // Demangling fails for plain C names such as "main", and the raw symbol is kept then. The
        // result is `malloc` memory, freed only after the JSON value has copied it.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        frame["function"] = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
      }
    }
    frames.push_back(std::move(frame));
  }
  return {{"frames", std::move(frames)}};
}

SentryClient::SentryClient(ClientOptions options, std::shared_ptr<platform::HttpClient> http)
    : options_(std::move(options)),
      http_(std::move(http)),
      envelope_url_(options_.dsn.envelope_url()),
      auth_header_(options_.dsn.auth_header(client_name())) {
  sender_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

SentryClient::~SentryClient() { close(); }

void SentryClient::set_tag(std::string key, std::string value) {
  base::MutexLock lock(mutex_);
  tags_[std::move(key)] = std::move(value);
}

void SentryClient::set_user(std::optional<User> user) {
  base::MutexLock lock(mutex_);
  user_ = std::move(user);
}

std::optional<User> SentryClient::user() const {
  base::MutexLock lock(mutex_);
  return user_;
}

void SentryClient::add_breadcrumb(Breadcrumb breadcrumb) {
  if (breadcrumb.timestamp == 0) breadcrumb.timestamp = now_seconds();
  base::MutexLock lock(mutex_);
  if (options_.max_breadcrumbs == 0) return;
  breadcrumbs_.push_back(std::move(breadcrumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

json SentryClient::prepare(json event) {
  if (!event.contains("event_id")) event["event_id"] = new_event_id();
  if (!event.contains("timestamp")) event["timestamp"] = now_seconds();
  if (!event.contains("platform")) event["platform"] = "native";
  if (!event.contains("level")) event["level"] = "error";
  if (!event.contains("release")) event["release"] = options_.release;
  if (!event.contains("environment")) event["environment"] = options_.environment;
  event["sdk"] = {{"name", kSdkName}, {"version", PELLIX_VERSION}};
  if (options_.default_integrations) {
    json contexts = os_and_device_contexts();
    // Each context is replaced as a whole, not merged field by field: an event with its own "os"
    // object loses the collected kernel version unless it repeats it.
    if (event.contains("contexts")) contexts.update(event["contexts"]);
    event["contexts"] = std::move(contexts);
    if (!event.contains("modules")) event["modules"] = loaded_modules();
  }
  // Taken only after the system queries above, so they do not block other threads. A caller must
  // not already hold `mutex_`, which is why `capture_event` locks it only after this method
  // returns.
  base::MutexLock lock(mutex_);
  json tags = json::object();
  for (const auto& [k, v] : tags_) tags[k] = v;
  if (event.contains("tags")) tags.update(event["tags"]);
  event["tags"] = std::move(tags);
  if (user_ && !event.contains("user")) event["user"] = user_json(*user_);
  if (!breadcrumbs_.empty() && !event.contains("breadcrumbs")) {
    json values = json::array();
    for (const auto& crumb : breadcrumbs_) {
      json value = {{"timestamp", crumb.timestamp},
                    {"level", level_name(crumb.level)},
                    {"message", crumb.message}};
      if (!crumb.category.empty()) value["category"] = crumb.category;
      values.push_back(std::move(value));
    }
    event["breadcrumbs"] = {{"values", std::move(values)}};
  }
  return event;
}

std::string SentryClient::capture_message(std::string message, Level level,
                                          const std::map<std::string, std::string>& tags) {
  json event = {{"level", level_name(level)}, {"message", {{"formatted", std::move(message)}}}};
  if (!tags.empty()) event["tags"] = tags;
  if (options_.attach_stacktrace) {
    event["threads"] = {
        {"values", json::array({{{"current", true}, {"stacktrace", capture_stacktrace(2)}}})}};
  }
  return capture_event(std::move(event));
}

std::string SentryClient::capture_event(json event,
                                        std::optional<std::filesystem::path> delete_on_delivery) {
  if (closed()) return {};
  // Every event is sent at the configured sample rate of 1.0; a lower rate drops at random.
  if (options_.sample_rate < 1.0) {
    thread_local std::mt19937 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= options_.sample_rate) return {};
  }
  json prepared = prepare(std::move(event));
  std::string id = prepared["event_id"].get<std::string>();
  // Invalid UTF-8 is replaced instead of making `dump` throw, so a damaged message is still
  // reported. Without indentation the payload stays on one line; its byte count becomes the item's
  // `length`, so it must not change after this.
  std::string payload = prepared.dump(-1, ' ', false, json::error_handler_t::replace);
  json header = {{"event_id", id},
                 {"dsn", options_.dsn.to_string()},
                 {"sent_at", rfc3339(now_seconds())},
                 {"sdk", {{"name", kSdkName}, {"version", PELLIX_VERSION}}}};
  json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  std::string body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";

  base::MutexLock lock(mutex_);
  // Checked again because `close` may have run while the event was being prepared; an envelope
  // queued after that could be left without a sender.
  if (closed_) return {};
  if (queue_.size() >= options_.max_queue) {
    base::log::warn(kTarget, "Crash-report queue full, dropping event {}", id);
    return {};
  }
  queue_.push_back({std::move(body), std::move(delete_on_delivery)});
  // Wakes all waiters, since `flush` and `close` wait on the same variable and a single wake-up
  // could reach one of them instead of the sender.
  cv_.notify_all();
  return id;
}

void SentryClient::run(std::stop_token stop) {
  base::set_thread_name("crash-reports");
  // A plain condition variable knows nothing of stop tokens, so this callback wakes the sender.
  // Taking the mutex keeps the notification from falling between the wait's check and its sleep.
  std::stop_callback wake(stop, [this] {
    base::MutexLock lock(mutex_);
    cv_.notify_all();
  });
  while (true) {
    Envelope envelope;
    {
      base::MutexLock lock(mutex_);
      cv_.wait(lock.native(),
               [&]() REQUIRES(mutex_) { return stop.stop_requested() || !queue_.empty(); });
      // Stop outranks a filled queue: envelopes still waiting are abandoned, and their
      // `delete_on_delivery` files stay on disk.
      if (stop.stop_requested()) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the removal, so `flush` cannot take an empty queue for
      // finished work while this envelope is being sent.
      ++in_flight_;
    }
    platform::HttpRequest request;
    request.method = "POST";
    request.url = envelope_url_;
    request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", auth_header_}};
    request.body = std::move(envelope.body);
    request.timeout = kRequestTimeout;
    // Lets close() cut a slow request short.
    request.on_progress = [&stop](std::uint64_t, std::optional<std::uint64_t>) {
      return !stop.stop_requested();
    };
    auto response = http_->send(request);
    if (!response.ok()) {
      if (options_.debug)
        base::log::debug(kTarget, "Envelope not sent: {}", response.error().message);
    } else if (envelope.delete_on_delivery) {
      std::error_code ignored;
      std::filesystem::remove(*envelope.delete_on_delivery, ignored);
    }
    base::MutexLock lock(mutex_);
    --in_flight_;
    cv_.notify_all();
  }
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
  base::MutexLock lock(mutex_);
  return cv_.wait_for(lock.native(), timeout,
                      [&]() REQUIRES(mutex_) { return queue_.empty() && in_flight_ == 0; });
}

void SentryClient::close() {
  std::lock_guard closing(close_mutex_);
  if (!sender_.joinable()) return;
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
    cv_.wait_for(lock.native(), options_.shutdown_timeout,
                 [&]() REQUIRES(mutex_) { return queue_.empty() && in_flight_ == 0; });
  }
  // Called without `mutex_` held: the stop callback runs inside this call and locks it, so holding
  // it here would deadlock.
  sender_.request_stop();
  if (sender_.joinable()) sender_.join();
}

bool SentryClient::closed() const {
  base::MutexLock lock(mutex_);
  return closed_;
}

}  // namespace app_lib::sentry_integration
