// SentryClient: a small crash-report client speaking the Sentry envelope protocol.
//
// Events (level, message, release, environment, tags, user, breadcrumbs, device and
// operating-system contexts, loaded modules, the capturing thread's stack) are serialised on
// the calling thread and handed to a sender thread owned by the client, which POSTs each
// envelope to the DSN's ingest address with the X-Sentry-Auth header over the shared
// HttpClient. No personal data is collected by the client itself: no IP address, no host name;
// only the user the program sets explicitly is sent.
//
// Thread-safe: every method may be called from any thread. `close` (also run by the
// destructor) stops accepting events, waits at most the shut-down time-out for the queue to
// drain, aborts what is still in flight and joins the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/thread_annotations.h"
#include "platform/http_client.h"
#include "sentry_integration/dsn.h"

namespace app_lib::sentry_integration {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

struct User {
  std::optional<std::string> id;
  std::optional<std::string> username;
  std::optional<std::string> email;
};

struct Breadcrumb {
  std::string category;
  std::string message;
  Level level = Level::info;
  double timestamp = 0;  // seconds since the epoch; 0 means "now" when added
};

struct ClientOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  double sample_rate = 1.0;
  double traces_sample_rate = 1.0;
  std::size_t max_breadcrumbs = 100;
  bool attach_stacktrace = true;
  bool default_integrations = true;
  std::chrono::milliseconds shutdown_timeout{2000};
  bool send_default_pii = false;
  bool debug = false;
  // Envelopes waiting beyond this many are dropped (the newest is kept out).
  std::size_t max_queue = 64;
};

class SentryClient {
 public:
  // The client needs an HTTP client; it starts its sender thread at once.
  SentryClient(ClientOptions options, std::shared_ptr<platform::HttpClient> http);
  ~SentryClient();
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  const ClientOptions& options() const { return options_; }

  // Scope: kept until replaced; every later event carries it.
  void set_tag(std::string key, std::string value);
  // Replaces the whole user; none clears it.
  void set_user(std::optional<User> user);
  std::optional<User> user() const;
  // Keeps the newest `max_breadcrumbs`.
  void add_breadcrumb(Breadcrumb breadcrumb);

  // Queues a message event; answers its event id (32 hex digits), or "" once closed.
  std::string capture_message(std::string message, Level level,
                              const std::map<std::string, std::string>& tags = {});
  // Queues a prepared event: the scope, options and contexts are merged in (members already in
  // `event` win). Answers the event id. When `delete_on_delivery` is given, that file is removed
  // once the ingest has answered (any HTTP status), and kept when the transport failed.
  std::string capture_event(nlohmann::json event,
                            std::optional<std::filesystem::path> delete_on_delivery = {});

  // Waits until the queue is empty or `timeout` has passed; true when empty.
  bool flush(std::chrono::milliseconds timeout);
  // See the header comment. Idempotent.
  void close();
  bool closed() const;

 private:
  struct Envelope {
    std::string body;
    std::optional<std::filesystem::path> delete_on_delivery;
  };
  void run(std::stop_token stop);
  nlohmann::json prepare(nlohmann::json event);

  // Constant after construction.
  const ClientOptions options_;
  const std::shared_ptr<platform::HttpClient> http_;
  const std::string envelope_url_;
  const std::string auth_header_;

  std::mutex close_mutex_;  // serialises close()
  mutable base::Mutex mutex_;
  std::condition_variable cv_;
  std::deque<Envelope> queue_ GUARDED_BY(mutex_);
  std::size_t in_flight_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::map<std::string, std::string> tags_ GUARDED_BY(mutex_);
  std::optional<User> user_ GUARDED_BY(mutex_);
  std::deque<Breadcrumb> breadcrumbs_ GUARDED_BY(mutex_);

  std::jthread sender_;  // last: started after everything it uses
};

// A fresh event id: 32 lower-case hex digits.
std::string new_event_id();
// Seconds since the epoch with fractions.
double now_seconds();
// The calling thread's stack as Sentry frames (oldest first), `skip` innermost frames left out.
nlohmann::json capture_stacktrace(int skip);

}  // namespace app_lib::sentry_integration
