// A desktop portal of our own for tests: owns org.freedesktop.portal.Desktop on the session bus
// (DBUS_SESSION_BUS_ADDRESS) and serves /org/freedesktop/portal/desktop with the interfaces
// added to it before start(). It answers the portal's request pattern: a method returns the
// request object path that the caller's unique name and its "handle_token" give, then the
// portal emits that request's Response signal to the caller.
//
// FakePortal runs on a thread of its own (its own main context and private connection), so a
// caller that blocks while it waits for an answer is still answered. Interfaces are
// FakePortalInterface objects; FakeGlobalShortcuts and FakeRegistry are two. Header-only; needs
// GIO.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellix_test {

class FakePortal;

class FakePortalInterface {
 public:
  virtual ~FakePortalInterface() = default;
  // The interface's introspection XML (one <interface> element).
  virtual std::string xml() const = 0;
  virtual std::string name() const = 0;
  // Serves one method call (on the portal's thread); must answer `invocation`.
  virtual void call(FakePortal& portal, const std::string& method, GVariant* parameters,
                    GDBusMethodInvocation* invocation) = 0;
  // A property's value (floating or owned reference), nullptr for none.
  virtual GVariant* property(const std::string& name) = 0;
};

class FakePortal {
 public:
  static constexpr const char* kBus = "org.freedesktop.portal.Desktop";
  static constexpr const char* kPath = "/org/freedesktop/portal/desktop";

  FakePortal() = default;
  ~FakePortal() { stop(); }
  FakePortal(const FakePortal&) = delete;
  FakePortal& operator=(const FakePortal&) = delete;

  void add(std::shared_ptr<FakePortalInterface> interface) {
    interfaces_.push_back(std::move(interface));
  }

  // Connects, registers the interfaces and takes the name; false when any of that fails (no
  // session bus, or another portal owns the name).
  bool start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return false;
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    bool ok = bus_ != nullptr;
    static const GDBusInterfaceVTable vtable{
        &FakePortal::on_call, &FakePortal::on_get, nullptr, {}};
    for (auto& interface : interfaces_) {
      if (!ok) break;
      const std::string xml = "<node>" + interface->xml() + "</node>";
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      if (node == nullptr) {
        ok = false;
        break;
      }
      auto* slot = new Slot{this, interface.get()};
      slots_.emplace_back(slot);
      guint id = g_dbus_connection_register_object(bus_, kPath, node->interfaces[0], &vtable, slot,
                                                   nullptr, nullptr);
      g_dbus_node_info_unref(node);
      if (id == 0) ok = false;
      objects_.push_back(id);
    }
    if (ok) {
      GVariant* owned = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", kBus, 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      guint32 result = 0;
      if (owned != nullptr) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
      }
      ok = result == 1;
    }
    g_main_context_pop_thread_default(context_);
    if (!ok) return false;
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    return true;
  }

  void stop() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (bus_ != nullptr) {
      for (guint id : objects_)
        if (id != 0) g_dbus_connection_unregister_object(bus_, id);
      // Released and answered before the connection closes, so that the next portal of a test
      // can take the name at once (a closed connection's names are freed only later).
      GVariant* released = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "ReleaseName", g_variant_new("(s)", kBus), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (released != nullptr) g_variant_unref(released);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
    objects_.clear();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    loop_ = nullptr;
    if (context_ != nullptr) g_main_context_unref(context_);
    context_ = nullptr;
  }

  // "/org/freedesktop/portal/desktop/<kind>/<sender>/<token>" with the sender's unique name
  // without ':' and with '_' for '.'.
  static std::string handle_path(const std::string& kind, const std::string& sender,
                                 const std::string& token) {
    std::string s = sender;
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
      if (c == '.') c = '_';
    return std::string(kPath) + "/" + kind + "/" + s + "/" + token;
  }

  static std::string option_string(GVariant* options, const char* key) {
    const char* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? std::string(value) : std::string();
  }

  // Answers a request-pattern call: returns the request path, then emits its Response.
  // Takes `results` (a floating a{sv}).
  void answer_request(GDBusMethodInvocation* invocation, GVariant* options, guint32 response,
                      GVariant* results) {
    const std::string sender = g_dbus_method_invocation_get_sender(invocation);
    std::string token = option_string(options, "handle_token");
    if (token.empty()) token = "t" + std::to_string(++tokens_);
    const std::string request = handle_path("request", sender, token);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(bus_, sender.c_str(), request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", response, results), nullptr);
  }

  // Emits a signal of the portal object to `destination` (nullptr: to every listener); takes
  // `parameters` (floating). Any thread.
  void emit(const std::string& destination, const char* interface, const char* member,
            GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, destination.empty() ? nullptr : destination.c_str(), kPath,
                                  interface, member, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  struct Slot {
    FakePortal* portal;
    FakePortalInterface* interface;
  };

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    slot->interface->call(*slot->portal, method, parameters, invocation);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError** error, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    GVariant* value = slot->interface->property(property);
    if (value == nullptr) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    }
    return value;
  }

  std::vector<std::shared_ptr<FakePortalInterface>> interfaces_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<guint> objects_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::atomic<unsigned> tokens_{0};
};

// org.freedesktop.portal.GlobalShortcuts: sessions are granted, every shortcut asked for is
// bound (its trigger the one preferred), or with `binds_nothing` none is, the answer still a
// success with an empty list (as a desktop answers a program it knows no application id of);
// press() and release() emit Activated and Deactivated for the latest session.
class FakeGlobalShortcuts final : public FakePortalInterface {
 public:
  explicit FakeGlobalShortcuts(bool binds_nothing = false) : binds_nothing_(binds_nothing) {}

  std::string name() const override { return "org.freedesktop.portal.GlobalShortcuts"; }
  std::string xml() const override {
    return R"xml(<interface name="org.freedesktop.portal.GlobalShortcuts">
      <method name="CreateSession"><arg type="a{sv}" direction="in"/>
        <arg type="o" direction="out"/></method>
      <method name="BindShortcuts"><arg type="o" direction="in"/>
        <arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
      <method name="ListShortcuts"><arg type="o" direction="in"/>
        <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
      <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
      </signal>
      <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/>
        <arg type="a{sv}"/></signal>
      <property name="version" type="u" access="read"/>
    </interface>)xml";
  }

  void call(FakePortal& portal, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override {
    {
      std::lock_guard lock(mutex_);
      portal_ = &portal;
    }
    if (method == "CreateSession") {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const std::string sender = g_dbus_method_invocation_get_sender(invocation);
      std::string token = FakePortal::option_string(options, "session_handle_token");
      if (token.empty()) token = "s";
      const std::string session = FakePortal::handle_path("session", sender, token);
      {
        std::lock_guard lock(mutex_);
        session_ = session;
        owner_ = sender;
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
      portal.answer_request(invocation, options, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
      return;
    }
    if (method == "BindShortcuts") {
      const char* session = nullptr;
      GVariantIter* shortcuts = nullptr;
      const char* parent = nullptr;
      GVariant* options = nullptr;
      g_variant_get(parameters, "(&oa(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
      GVariantBuilder bound;
      g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
      const char* id = nullptr;
      GVariant* props = nullptr;
      std::map<std::string, std::string> triggers;
      std::map<std::string, std::string> descriptions;
      while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
        const std::string trigger = FakePortal::option_string(props, "preferred_trigger");
        triggers[id] = trigger;
        descriptions[id] = FakePortal::option_string(props, "description");
        if (binds_nothing_) {
          g_variant_unref(props);
          continue;
        }
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(
            &out, "{sv}", "description",
            g_variant_new_string(FakePortal::option_string(props, "description").c_str()));
        g_variant_builder_add(&out, "{sv}", "trigger_description",
                              g_variant_new_string(trigger.c_str()));
        g_variant_builder_add(&bound, "(sa{sv})", id, &out);
        g_variant_unref(props);
      }
      g_variant_iter_free(shortcuts);
      {
        std::lock_guard lock(mutex_);
        triggers_ = triggers;
        descriptions_ = descriptions;
        ++binds_;
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
      portal.answer_request(invocation, options, 0, g_variant_builder_end(&results));
      g_variant_unref(options);
      return;
    }
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.NotSupported", "not in this fake");
  }

  GVariant* property(const std::string& name) override {
    return name == "version" ? g_variant_new_uint32(1) : nullptr;
  }

  // The shortcuts of the latest BindShortcuts: id to preferred trigger.
  std::map<std::string, std::string> bound() const {
    std::lock_guard lock(mutex_);
    return triggers_;
  }
  int binds() const {
    std::lock_guard lock(mutex_);
    return binds_;
  }
  // The latest BindShortcuts' descriptions: id to description.
  std::map<std::string, std::string> descriptions() const {
    std::lock_guard lock(mutex_);
    return descriptions_;
  }

  // The user presses or releases the shortcut `id`; false before any session.
  bool press(const std::string& id) { return key(id, "Activated"); }
  bool release(const std::string& id) { return key(id, "Deactivated"); }
  // A key signal for another session than the caller's (a client must ignore it).
  bool press_for_other_session(const std::string& id) {
    std::string owner;
    {
      std::lock_guard lock(mutex_);
      if (portal_ == nullptr) return false;
      owner = owner_;
    }
    portal_->emit(owner, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                  g_variant_new("(ost@a{sv})", "/org/freedesktop/portal/desktop/session/x/other",
                                id.c_str(), static_cast<guint64>(0),
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    return true;
  }

 private:
  bool key(const std::string& id, const char* member) {
    std::string session, owner;
    {
      std::lock_guard lock(mutex_);
      if (portal_ == nullptr || session_.empty()) return false;
      session = session_;
      owner = owner_;
    }
    portal_->emit(owner, "org.freedesktop.portal.GlobalShortcuts", member,
                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(),
                                static_cast<guint64>(g_get_monotonic_time() / 1000),
                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    return true;
  }

  mutable std::mutex mutex_;
  FakePortal* portal_ = nullptr;
  std::string session_;
  std::string owner_;
  std::map<std::string, std::string> triggers_;
  std::map<std::string, std::string> descriptions_;
  int binds_ = 0;
  const bool binds_nothing_;
};

// org.freedesktop.host.portal.Registry: records the application id each caller registers.
class FakeRegistry final : public FakePortalInterface {
 public:
  std::string name() const override { return "org.freedesktop.host.portal.Registry"; }
  std::string xml() const override {
    return R"xml(<interface name="org.freedesktop.host.portal.Registry">
      <method name="Register"><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      </method>
      <property name="version" type="u" access="read"/>
    </interface>)xml";
  }
  void call(FakePortal&, const std::string& method, GVariant* parameters,
            GDBusMethodInvocation* invocation) override {
    if (method != "Register") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.NotSupported", "not in this fake");
      return;
    }
    const char* app_id = nullptr;
    g_variant_get(parameters, "(&sa{sv})", &app_id, nullptr);
    {
      std::lock_guard lock(mutex_);
      app_ids_.emplace_back(app_id);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  GVariant* property(const std::string& name) override {
    return name == "version" ? g_variant_new_uint32(1) : nullptr;
  }
  std::vector<std::string> app_ids() const {
    std::lock_guard lock(mutex_);
    return app_ids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> app_ids_;
};

}  // namespace pellix_test
