// Global shortcuts through the desktop portal's GlobalShortcuts interface, over plain GDBus.
//
// The portal answers CreateSession and BindShortcuts with a request object whose Response
// signal carries the outcome; the Response is subscribed before the call, at the path the
// portal derives from our unique bus name and the handle token. The session is created once,
// synchronously (a private main context is iterated until its Response, at most
// kSessionWaitMs); bindings are asynchronous, because the desktop may ask the user first.
// Activated and Deactivated are taken only from the portal's owner and for our session.
#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>

#include "base/gobject.h"
#include "base/log.h"
#include "shell/plugins/global_shortcut.h"

namespace shell::plugins {

namespace {

constexpr std::string_view kLog = "shell::plugins::global_shortcut";
constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
constexpr int kSessionWaitMs = 5000;
constexpr int kProbeWaitMs = 3000;

using base::GErrorPtr;

// A handle token: unique within the process, of the characters an object path element allows.
std::string next_token() {
  // The process id and a counter starting at 1 make the token, as in "pellix1234_1". The counter
  // is atomic, so concurrent callers get different tokens.
  static std::atomic<unsigned> counter{0};
  return fmt::format("pellix{}_{}", static_cast<long>(::getpid()), ++counter);
}

// The request object the portal makes for `token`: our unique name without its ':' and with
// '_' for each '.'.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // Example: the unique name ":1.42" and the token "pellix1234_1" give
  // "/org/freedesktop/portal/desktop/request/1_42/pellix1234_1". The result has to match the
  // portal's own derivation, or the Response would be sent to a path nobody listens on.
  const char* unique = g_dbus_connection_get_unique_name(bus);
  std::string sender = unique ? unique : "";
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("{}/request/{}/{}", kPortalPath, sender, token);
}

// The portal's trigger format (the XDG shortcut notation): "CTRL+SHIFT+j" (modifiers, then the
// key's keysym name).
std::string preferred_trigger(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & Shortcut::kControl) out += "CTRL+";
  if (shortcut.modifiers & Shortcut::kShift) out += "SHIFT+";
  if (shortcut.modifiers & Shortcut::kAlt) out += "ALT+";
  if (shortcut.modifiers & Shortcut::kSuper) out += "LOGO+";
  std::string key = shortcut.key;
  // A one-letter key is lowered because the keysym "J" names the shifted letter, and Shift is
  // already spelled out as a modifier. Longer names such as "Page_Up" or "F5" keep their case.
  if (key.size() == 1) key[0] = static_cast<char>(g_ascii_tolower(key[0]));
  return out + key;
}

// Looks up a text value in an a{sv} dictionary. Strings and object paths are both accepted, so a
// session handle can come as either; a missing key or another type gives an empty string.
std::string variant_string(GVariant* dict, const char* key) {
  std::string out;
  if (GVariant* value = g_variant_lookup_value(dict, key, nullptr)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(value, nullptr);
    }
    g_variant_unref(value);
  }
  return out;
}

class PortalShortcuts final : public GlobalShortcuts {
 public:
  // Takes over the caller's reference to `bus`. The key signals are subscribed before a session
  // exists, which does no harm because on_key_signal drops them while session_ is empty.
  explicit PortalShortcuts(GDBusConnection* bus) : bus_(bus) {
    for (const char* member : {"Activated", "Deactivated"}) {
      signals_.push_back(g_dbus_connection_signal_subscribe(
          bus_, kPortalBus, kShortcutsInterface, member, kPortalPath, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_key_signal, this, nullptr));
    }
    cancellable_ = g_cancellable_new();
  }
  ~PortalShortcuts() override {
    // Cancelling comes first: a pending BindShortcuts then finishes with G_IO_ERROR_CANCELLED,
    // possibly after this object is gone, and on_bind_called returns on that error without
    // touching its data pointer.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    // The queued idle call and the subscriptions hold plain pointers to this object, so they are
    // removed before its members go.
    if (bind_source_) g_source_remove(bind_source_);
    if (bind_response_) g_dbus_connection_signal_unsubscribe(bus_, bind_response_);
    for (guint id : signals_) g_dbus_connection_signal_unsubscribe(bus_, id);
    if (!session_.empty()) {
      g_dbus_connection_call(bus_, kPortalBus, session_.c_str(), kSessionInterface, "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                             nullptr);
      // The Close call above is only queued. Flushing sends it out even when the process ends
      // right after this, so the desktop can let go of the session.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }
    g_object_unref(bus_);
  }
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }
  // bind reads the descriptions when it builds its request, so a text set after register_shortcut
  // but before the loop's next idle turn is still sent.
  void set_description(const Shortcut& shortcut, std::string description) override {
    descriptions_[shortcut.to_string()] = std::move(description);
  }
  std::optional<ShortcutsStatus> status() const override { return status_; }
  void set_status_handler(StatusHandler handler) override { status_handler_ = std::move(handler); }

  // Success means that the shortcut was accepted for binding, not that it works: the outcome comes
  // later through status() and the status handler. The first call can block while the session is
  // opened; if that fails nothing is recorded and the next registration tries again.
  base::Status<std::string> register_shortcut(const Shortcut& shortcut) override {
    const std::string id = shortcut.to_string();
    if (registered_.count(id) != 0) return base::Err(fmt::format("{} is already registered", id));
    if (auto opened = open_session(); !opened.ok())
      return base::Err(fmt::format("{} cannot be registered: {}", id, opened.error()));
    registered_.emplace(id, shortcut);
    // Asked for, not bound: the desktop answers later.
    status_ = ShortcutsStatus{};
    // The shortcuts registered in one turn of the loop are bound in one request.
    if (!bind_source_) bind_source_ = g_idle_add(&PortalShortcuts::on_bind, this);
    return base::ok();
  }

  // The change is local and nothing is sent to the portal. Later signals for this id find no entry
  // in on_key_signal and are dropped, and the next bind leaves it out.
  base::Status<std::string> unregister(const Shortcut& shortcut) override {
    if (registered_.erase(shortcut.to_string()) == 0)
      return base::Err(fmt::format("{} is not registered", shortcut.to_string()));
    return base::ok();
  }

  bool is_registered(const Shortcut& shortcut) const override {
    return registered_.count(shortcut.to_string()) != 0;
  }

 private:
  // What open_session waits for, filled by on_session_response. `response` starts at 2, the
  // portal's code for a request that ended in some other way; 0 is success and 1 a cancellation by
  // the user.
  struct Reply {
    bool done = false;
    guint32 response = 2;
    GVariant* results = nullptr;  // owned
  };

  static void on_session_response(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* parameters, gpointer data) {
    auto* reply = static_cast<Reply*>(data);
    // A second Response would overwrite `results` and lose the reference it holds, so the first
    // one counts.
    if (reply->done) return;
    reply->done = true;
    g_variant_get(parameters, "(u@a{sv})", &reply->response, &reply->results);
  }

  static gboolean on_wait_over(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }

  base::Status<std::string> open_session() {
    if (!session_.empty()) return base::ok();
    // GDBus delivers a signal in the context that was the thread's default when it was subscribed.
    // With a private context the wait below runs just this Response and the timer, and none of the
    // program's own callbacks can re-enter this object.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Reply reply;
    const std::string token = next_token();
    std::string path = request_path(bus_, token);
    auto subscribe = [&](const std::string& at) {
      return g_dbus_connection_signal_subscribe(
          bus_, kPortalBus, kRequestInterface, "Response", at.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_session_response, &reply, nullptr);
    };
    // Subscribing before the call closes a race: the portal may send the Response before the
    // answer to CreateSession has been read. Such a signal stays queued in the private context
    // until the loop below runs.
    guint response = subscribe(path);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The session gets a token of its own, different from the request's.
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(next_token().c_str()));
    GErrorPtr error;
    // The expected type "(o)" turns an answer of another shape into an error, so the g_variant_get
    // below can rely on it. This call and the wait after it have a limit of kSessionWaitMs each,
    // so together they can take about 10 seconds.
    GVariant* answer = g_dbus_connection_call_sync(
        bus_, kPortalBus, kPortalPath, kShortcutsInterface, "CreateSession",
        g_variant_new("(a{sv})", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        kSessionWaitMs, nullptr, error.out());
    std::string failure;
    if (answer == nullptr) {
      failure = base::message_of(error, "CreateSession failed");
    } else {
      const char* handle = nullptr;
      g_variant_get(answer, "(&o)", &handle);
      // An older portal may name the request differently: follow the name it gave.
      if (handle != nullptr && path != handle) {
        g_dbus_connection_signal_unsubscribe(bus_, response);
        path = handle;
        response = subscribe(path);
      }
      g_variant_unref(answer);
      bool over = false;
      // The loop blocks inside g_main_context_iteration, so it needs an event to wake it when no
      // Response comes; the timer supplies that and sets `over`.
      GSource* timer = g_timeout_source_new(kSessionWaitMs);
      g_source_set_callback(timer, &PortalShortcuts::on_wait_over, &over, nullptr);
      g_source_attach(timer, context);
      while (!reply.done && !over) g_main_context_iteration(context, TRUE);
      // The timer points at the local `over`, so it is destroyed before that variable goes out of
      // scope.
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!reply.done) {
        failure = "the desktop portal did not answer CreateSession";
      } else if (reply.response != 0) {
        failure = fmt::format("the desktop portal refused a shortcut session (response {})",
                              reply.response);
      } else {
        // session_ is set on this path alone. While it is empty, open_session starts afresh and
        // on_key_signal ignores what it gets.
        session_ = variant_string(reply.results, "session_handle");
        if (session_.empty()) failure = "the desktop portal gave no session handle";
      }
    }
    // The subscription points at the local `reply`, so it must end before this method returns,
    // whether or not the session was opened.
    g_dbus_connection_signal_unsubscribe(bus_, response);
    if (reply.results) g_variant_unref(reply.results);
    // The pop has to match the push on the same thread; otherwise later subscriptions would be
    // tied to a context that nobody iterates.
    g_main_context_pop_thread_default(context);
    // Dispatch what the subscription still holds before the context goes.
    while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
    g_main_context_unref(context);
    if (!failure.empty()) return base::Err(failure);
    base::log::info(kLog, "desktop portal shortcut session {}", session_);
    return base::ok();
  }

  static gboolean on_bind(gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    // Returning G_SOURCE_REMOVE ends the source, so its id is cleared first. A later registration
    // can then queue a new bind, and the destructor does not remove a source that is gone.
    self->bind_source_ = 0;
    self->bind();
    return G_SOURCE_REMOVE;
  }

  void bind() {
    // The shortcuts may have been unregistered between the queuing of this call and now.
    if (registered_.empty()) return;
    // Dropping the earlier request's subscription keeps a late Response to it from settling the
    // status over the newer request.
    if (bind_response_) g_dbus_connection_signal_unsubscribe(bus_, bind_response_);
    const std::string token = next_token();
    bind_response_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalBus, kRequestInterface, "Response", request_path(bus_, token).c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &PortalShortcuts::on_bind_response, this, nullptr);
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    // The request names the whole registered set, not just the newest entries, because settle
    // judges each entry of registered_ by the one answer. With A bound earlier and B new, both are
    // sent.
    for (const auto& [id, shortcut] : registered_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      auto described = descriptions_.find(id);
      const std::string& description = described != descriptions_.end() ? described->second : id;
      g_variant_builder_add(&props, "{sv}", "description",
                            g_variant_new_string(description.c_str()));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                            g_variant_new_string(preferred_trigger(shortcut).c_str()));
      // Adding `props` consumes that builder, which is why a new one is initialised for each
      // shortcut. `list` and `options` are consumed in the same way by the g_variant_new below.
      g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The direct answer to this call says that the request was taken; which shortcuts were bound
    // comes in the Response. It runs asynchronously so that a dialog on the desktop does not block
    // the program.
    g_dbus_connection_call(
        bus_, kPortalBus, kPortalPath, kShortcutsInterface, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
        &PortalShortcuts::on_bind_called, this);
  }

  static void on_bind_called(GObject* source, GAsyncResult* result, gpointer data) {
    GErrorPtr error;
    GVariant* answer =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
    // Success is not the outcome yet, so nothing is settled here and on_bind_response does that.
    if (answer) {
      g_variant_unref(answer);
      return;
    }
    // This test must come before `data` is used: the destructor cancels the call, so the object
    // may no longer exist.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    const std::string why = base::message_of(error, "BindShortcuts failed");
    base::log::warn(kLog, "the desktop portal did not take the global shortcuts: {}", why);
    static_cast<PortalShortcuts*>(data)->settle(
        {}, fmt::format("the desktop portal did not take the shortcuts: {}", why));
  }

  // The desktop's answer: `bound` (ids) were bound, the others not; `failure` when the whole
  // request failed.
  void settle(const std::set<std::string>& bound, const std::string& failure) {
    ShortcutsStatus status;
    // Each registered shortcut ends up in one of the two lists. With A and B registered and
    // `bound` holding A, A is listed as bound and B as refused; ids in `bound` that are no longer
    // registered are ignored.
    for (const auto& [id, shortcut] : registered_) {
      if (bound.count(id) != 0) {
        status.bound.push_back(shortcut);
      } else {
        status.refused[shortcut] = failure.empty() ? "the desktop did not bind it" : failure;
      }
    }
    // One bound shortcut is enough for the state `bound`, with the others listed in `refused`.
    // `unavailable` means that not one was bound.
    if (status.bound.empty()) {
      status.state = ShortcutsStatus::State::unavailable;
      status.reason = failure.empty()
                          ? "the desktop portal bound none of the shortcuts for this program"
                          : failure;
    } else {
      status.state = ShortcutsStatus::State::bound;
      status.via = "the desktop portal";
    }
    // The handler is given the local copy, not status_, so the argument outlives this object if
    // the handler replaces it.
    status_ = status;
    // The handler may replace this backend: nothing of it is used after the call.
    if (status_handler_) status_handler_(status);
  }

  static void on_bind_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    std::set<std::string> bound;
    std::string failure;
    if (response != 0) {
      base::log::warn(kLog, "the desktop did not bind the global shortcuts (response {})",
                      response);
      failure = response == 1
                    ? "the shortcuts were declined in the desktop's dialog"
                    : fmt::format("the desktop portal refused them (response {})", response);
    } else {
      // Success of the request does not mean that every shortcut was bound, so the ids are taken
      // from the list the portal returns. A missing list leaves `bound` empty, and settle then
      // reports all of them as refused.
      if (GVariant* list =
              g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const char* id = nullptr;
        GVariant* props = nullptr;
        // The id is borrowed from the list and copied by the insert; `props` is a new reference on
        // each round and has to be released each time.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
          bound.insert(id);
          base::log::info(kLog, "the desktop bound {} to {}", id,
                          variant_string(props, "trigger_description"));
          g_variant_unref(props);
        }
        g_variant_unref(list);
      }
      for (const auto& [id, shortcut] : self->registered_) {
        if (bound.count(id) == 0) base::log::warn(kLog, "the desktop did not bind {}", id);
      }
    }
    if (results) g_variant_unref(results);
    // This stays the last statement: the status handler called from settle may destroy `self`.
    self->settle(bound, failure);
  }

  static void on_key_signal(GDBusConnection*, const char*, const char*, const char*,
                            const char* member, GVariant* parameters, gpointer data) {
    auto* self = static_cast<PortalShortcuts*>(data);
    // Signals of another shape are dropped before unpacking, since g_variant_get requires a
    // matching format. The fields are session, shortcut id, timestamp and options; the last two
    // are not used.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const char* session = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    // Signals for another session, or arriving before ours is open, are not for this object.
    if (self->session_.empty() || self->session_ != session) return;
    auto it = self->registered_.find(id);
    if (it == self->registered_.end() || !self->handler_) return;
    // Both subscriptions lead here, so the member name tells them apart: Activated is the press
    // and Deactivated the release.
    const bool pressed = g_strcmp0(member, "Activated") == 0;
    // Copied because the handler may unregister the shortcut, which would destroy the map's entry
    // while it is in use.
    const Shortcut shortcut = it->second;
    self->handler_(shortcut, pressed ? ShortcutState::pressed : ShortcutState::released);
  }

  GDBusConnection* bus_;  // owned
  GCancellable* cancellable_ = nullptr;
  std::vector<guint> signals_;
  // Non-zero while a bind is queued in the main loop; register_shortcut uses it to avoid queuing a
  // second one.
  guint bind_source_ = 0;
  guint bind_response_ = 0;
  std::string session_;
  ShortcutHandler handler_;
  std::map<std::string, Shortcut> registered_;       // by id (the shortcut's text)
  std::map<std::string, std::string> descriptions_;  // by id
  ShortcutsStatus status_;
  StatusHandler status_handler_;
};

// Returns a reference that the caller has to release or pass on, or null after logging the reason.
GDBusConnection* session_bus() {
  GErrorPtr error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) base::log::warn(kLog, "no session bus: {}", base::message_of(error, "unknown"));
  return bus;
}

// The portal's host registry (xdg-desktop-portal 1.19 and later) takes a host program's
// application id before its first portal call; once per connection, so once per process.
void register_host_application(GDBusConnection* bus, const std::string& app_id) {
  static bool registered = false;
  // An empty id is not recorded as done, so a later call with a real one still registers.
  if (registered || app_id.empty()) return;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GErrorPtr error;
  GVariant* answer =
      g_dbus_connection_call_sync(bus, kPortalBus, kPortalPath, kRegistryInterface, "Register",
                                  g_variant_new("(sa{sv})", app_id.c_str(), &options), nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kProbeWaitMs, nullptr, error.out());
  // Errors other than those tested below, such as a timeout, leave `registered` false, and the
  // next probe tries again.
  if (answer) {
    g_variant_unref(answer);
    registered = true;
    base::log::info(kLog, "the desktop portal knows this program as {}", app_id);
  } else if (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
             g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
             g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)) {
    // A portal without the registry stays without it; with no portal at all there was no call.
    registered = true;
    base::log::info(kLog,
                    "the desktop portal has no host registry: it knows no application id for "
                    "this program");
  }
}

}  // namespace

bool portal_shortcuts_available(const std::string& app_id) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  // The registration has to come before the property read below, which is itself a portal call.
  register_host_application(bus, app_id);
  GErrorPtr error;
  // The version number is not looked at: getting any answer shows that the portal implements the
  // GlobalShortcuts interface. An error or no answer within kProbeWaitMs counts as not available.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kPortalBus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kProbeWaitMs, nullptr, error.out());
  g_object_unref(bus);
  if (!answer) return false;
  g_variant_unref(answer);
  return true;
}

// No session is opened here, so a portal that refuses one shows up as an error of the first
// register_shortcut. The bus reference passes to the new object.
std::unique_ptr<GlobalShortcuts> make_portal_shortcuts() {
  GDBusConnection* bus = session_bus();
  if (!bus) return make_unavailable_shortcuts("no session bus for the desktop portal");
  return std::make_unique<PortalShortcuts>(bus);
}

}  // namespace shell::plugins
