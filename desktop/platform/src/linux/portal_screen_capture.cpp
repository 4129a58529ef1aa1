/*
 * Takes a screenshot through the desktop portal and copies the picture to the path the caller
 * chose. ask_portal() runs the whole exchange on a private bus connection and main context: it
 * checks that the portal exists, subscribes to the answer, sends the request and turns the context
 * until an answer or a disconnection is noted in a Wait. When it finds no portal it returns
 * nothing, and capture_area() goes on to the fallback capture, if there is one.
 */
#include "platform/portal_screen_capture.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/gobject.h"
#include "base/log.h"

namespace platform {
namespace {

constexpr const char* kTarget = "platform::screen_capture";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr int kCallTimeoutMs = 25000;

// Errors that say the portal, or its Screenshot interface, is not there.
bool portal_missing(const GError* error) {
  // Errors not listed here, such as a denied access or a time-out, do not show that the portal is
  // absent, so ask_portal() reports them instead of letting the fallback take over.
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
    case G_DBUS_ERROR_INVALID_ARGS:  // GDBus's answer for an interface the object lacks
      return true;
    default:
      return false;
  }
}

// Copies the file at `from` to a new file at `to` (mode 0600). Error: why not.
base::Status<std::string> copy_to_new_file(const std::string& from,
                                           const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return base::Err("Cannot read the portal's screenshot: " + std::string(std::strerror(errno)));
  // With O_EXCL an existing file or symbolic link at the target is an error and is never
  // overwritten.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved first, since close() may change errno.
    const int e = errno;
    ::close(in);
    return base::Err("Cannot write the screenshot: " + std::string(std::strerror(e)));
  }
  char buf[65536];
  std::string failure;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "Cannot read the portal's screenshot: " + std::string(std::strerror(errno));
      break;
    }
    // write() may take fewer bytes than asked for, so the loop goes on from `done`: if 40000 of
    // 65536 bytes are written, the next call offers the remaining 25536.
    for (ssize_t done = 0; done < n && failure.empty();) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failure = "Cannot write the screenshot: " + std::string(std::strerror(errno));
        break;
      }
      done += w;
    }
    if (!failure.empty()) break;
  }
  ::close(in);
  // Some file systems report a failed write only at close(), so its error counts too, unless an
  // earlier failure is already recorded.
  if (::close(out) != 0 && failure.empty())
    failure = "Cannot write the screenshot: " + std::string(std::strerror(errno));
  if (!failure.empty()) return base::Err(std::move(failure));
  return base::ok();
}

// What one request waits for, filled by the signal handlers on the capture's own context.
struct Wait {
  std::string portal_owner;
  bool answered = false;
  bool portal_left = false;
  bool bus_closed = false;
  // Starts as the portal's code for a request that ended in some other way, so an unset code
  // cannot be taken for success (0) or a cancel (1).
  guint32 code = 2;
  std::optional<std::string> uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  // A signal of another shape is ignored, and the wait goes on.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &wait->code, &results);
  const gchar* uri = nullptr;
  // "&s" only borrows the text from `results`, so it must be copied into the string before the
  // unref below.
  if (g_variant_lookup(results, "uri", "&s", &uri)) wait->uri = uri;
  g_variant_unref(results);
  wait->answered = true;
}

void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // Compares with the owner the request was sent to: a change from ":1.5" to "" or to ":1.9" both
  // count as leaving. A successor's answer would not come from the connection subscribed to.
  if (wait->portal_owner == old_owner && wait->portal_owner != new_owner) wait->portal_left = true;
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<Wait*>(data)->bus_closed = true;
}

std::string next_token() {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep the tokens of simultaneous captures apart: in process 812
  // the first ends in "_812_1". The token becomes an element of an object path, which allows only
  // letters, digits and underscores.
  return "pellix_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// The object of the request `token` names, for the connection's unique name.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // The portal interface fixes this path, so it is known before the request is sent: unique name
  // ":1.42" and token "t" give ".../request/1_42/t".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (auto& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

// The thread's own main context for the length of one capture.
class ScopedContext {
 public:
  // Subscriptions made on this thread from here on deliver to this context. GLib ties the default
  // to the thread, so the object must be destroyed on the thread that made it, with later pushes
  // already popped.
  ScopedContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~ScopedContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  GMainContext* get() const { return context_; }

 private:
  GMainContext* context_;
};

// The answer of one capture: nothing when no portal answers.
using PortalAnswer = std::optional<base::Result<CaptureOutcome, std::string>>;

// Blocks the calling thread until the capture is over. An empty return means that no usable portal
// was found; a cancel, a refusal or a failed copy comes back as an answer.
PortalAnswer ask_portal(const std::string& bus_address, const std::filesystem::path& output) {
  // Declared first so that it is destroyed last, after the connection whose signals are delivered
  // on it.
  ScopedContext context;
  base::GErrorPtr error;
  base::GCharPtr address(bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION,
                                                                               nullptr, error.out())
                                             : g_strdup(bus_address.c_str()));
  if (!address) return std::nullopt;  // no session bus: no portal either
  base::GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error.out()));
  if (!bus) return std::nullopt;
  // The loss of the session bus must end only this capture, through on_closed(), and not the
  // process.
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  // Reading the interface's version starts a portal the bus activates, and tells whether it
  // has a Screenshot interface at all.
  base::GVariantPtr version(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kScreenshotInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  if (!version) {
    if (portal_missing(error.get())) return std::nullopt;
    return base::Err("The screenshot portal did not answer: " + base::message_of(error));
  }
  base::GVariantPtr owner_reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out()));
  // Unlike the version query, any failure here counts as no portal.
  if (!owner_reply) return std::nullopt;
  Wait wait;
  const gchar* owner = nullptr;
  g_variant_get(owner_reply.get(), "(&s)", &owner);
  wait.portal_owner = owner;

  // Only the portal's own connection may answer the request.
  const std::string token = next_token();
  std::string handle = request_path(bus.get(), token);
  // Subscribed before the request is sent, since the portal may answer at once and a signal
  // without a subscriber is lost.
  guint response = g_dbus_connection_signal_subscribe(
      bus.get(), wait.portal_owner.c_str(), kRequestInterface, "Response", handle.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  // Without this watch, a portal that exits during the request would leave the loop below waiting
  // without end. The match on the first argument limits it to the portal's name.
  const guint owner_changed = g_dbus_connection_signal_subscribe(
      bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, &wait,
      nullptr);
  const gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), &wait);
  // Each return from here on must run this first, because the handlers hold a pointer to the local
  // `wait`. It captures `response` by reference and so drops the newer subscription if that was
  // replaced.
  auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(bus.get(), response);
    g_dbus_connection_signal_unsubscribe(bus.get(), owner_changed);
    g_signal_handler_disconnect(bus.get(), closed);
  };

  // Passing the builder to g_variant_new() ends it and frees its contents, so it is not ended or
  // cleared here.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  // The time-out covers only the reply that names the request object. The user's choice comes
  // later, with the Response signal.
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      bus.get(), kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
      g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, error.out()));
  if (!reply) {
    unsubscribe();
    if (portal_missing(error.get())) return std::nullopt;
    return base::Err("The screenshot portal refused the capture: " + base::message_of(error));
  }
  const gchar* returned = nullptr;
  g_variant_get(reply.get(), "(&o)", &returned);
  if (handle != returned && !wait.answered) {
    // An older portal that does not follow the token: wait on the handle it gave.
    handle = returned;
    g_dbus_connection_signal_unsubscribe(bus.get(), response);
    response = g_dbus_connection_signal_subscribe(
        bus.get(), wait.portal_owner.c_str(), kRequestInterface, "Response", handle.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  }
  // There is no deadline, as the user may take any time to pick an area. Each turn sleeps until
  // something arrives on the context.
  while (!wait.answered && !wait.portal_left && !wait.bus_closed) {
    g_main_context_iteration(context.get(), TRUE);
  }
  unsubscribe();
  // Dispatch what the unsubscriptions left queued, so nothing refers to `wait` later.
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  // Tested before the reasons for a disconnection, so an answer still counts if the portal left
  // right after giving it.
  if (!wait.answered) {
    return base::Err(std::string(wait.portal_left
                                     ? "The screenshot portal left the session bus"
                                     : "The session bus closed during the screenshot"));
  }
  // A cancel is an outcome and not an error; codes other than 0 and 1 are failures.
  if (wait.code == 1) return CaptureOutcome::cancelled;
  if (wait.code != 0) {
    return base::Err("The screenshot portal failed (response " + std::to_string(wait.code) + ")");
  }
  if (!wait.uri || wait.uri->empty()) {
    return base::Err(std::string("The screenshot portal gave no picture"));
  }
  base::GObjectPtr<GFile> file(g_file_new_for_uri(wait.uri->c_str()));
  base::GCharPtr path(g_file_has_uri_scheme(file.get(), "file") ? g_file_get_path(file.get())
                                                                : nullptr);
  if (!path) {
    return base::Err("The screenshot portal gave a picture that is not a local file: " + *wait.uri);
  }
  // The portal's own file is copied, not moved, and stays where it is.
  auto copied = copy_to_new_file(path.get(), output);
  if (!copied.ok()) return base::Err(std::move(copied).error());
  return CaptureOutcome::saved;
}

}  // namespace

PortalScreenCapture::PortalScreenCapture(std::shared_ptr<ScreenCapture> fallback,
                                         std::string bus_address)
    : fallback_(std::move(fallback)), bus_address_(std::move(bus_address)) {}

base::Result<CaptureOutcome, std::string> PortalScreenCapture::capture_area(
    const std::filesystem::path& output) {
  // Whatever the portal answered is final, so a user who cancelled is not asked again by the
  // fallback.
  if (auto answer = ask_portal(bus_address_, output)) return std::move(*answer);
  base::log::info(kTarget, "No screenshot portal on the session bus; using the X11 tools");
  if (!fallback_) return base::Err(std::string("No screenshot portal on the session bus"));
  return fallback_->capture_area(output);
}

bool is_wayland_session() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // A non-empty WAYLAND_DISPLAY settles it alone; otherwise the session type must be exactly
  // "wayland", so an unset or empty pair gives false.
  if (display != nullptr && *display != '\0') return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::strcmp(type, "wayland") == 0;
}

}  // namespace platform
