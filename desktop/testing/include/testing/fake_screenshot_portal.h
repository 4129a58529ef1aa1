// A small Screenshot portal for tests: it owns org.freedesktop.portal.Desktop on the session bus
// (DBUS_SESSION_BUS_ADDRESS) over a private connection and serves
// org.freedesktop.portal.Screenshot at /org/freedesktop/portal/desktop: the "version"
// property, and Screenshot(parent, options), which returns the request object of the caller's
// handle token and then emits Response on it with the scripted answer (a code and a URI).
// It records the options of each call. Header-only; needs GIO.
//
// Threads: it serves calls on a thread of its own, so the test may block in a capture.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellix_test {

class FakeScreenshotPortal {
 public:
  struct Answer {
    guint32 code = 0;  // 0 saved, 1 cancelled, 2 failed
    std::string uri;   // the "uri" result; none when empty
  };
  struct Call {
    std::string sender;
    std::string handle_token;
    bool interactive = false;
    bool modal = false;
  };

  explicit FakeScreenshotPortal(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~FakeScreenshotPortal() {
    if (loop_ != nullptr) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  FakeScreenshotPortal(const FakeScreenshotPortal&) = delete;
  FakeScreenshotPortal& operator=(const FakeScreenshotPortal&) = delete;

  // Whether it owns the portal's name.
  bool owns_name() const { return owner_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    if (bus_ != nullptr) serve();
    if (owner_) loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    cv_.notify_all();
    if (loop_ != nullptr) {
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    }
    if (bus_ != nullptr) {
      if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
      // Released before the connection closes, so that the next portal of a test can take it.
      if (owner_) {
        GVariant* released = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ReleaseName", g_variant_new("(s)", "org.freedesktop.portal.Desktop"),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (released != nullptr) g_variant_unref(released);
      }
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void serve() {
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"xml(<node><interface name="org.freedesktop.portal.Screenshot">
             <method name="Screenshot">
               <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
               <arg type="o" direction="out"/>
             </method>
             <property name="version" type="u" access="read"/>
           </interface></node>)xml",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          static_cast<FakeScreenshotPortal*>(self)->screenshot(bus, sender, params, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
           gpointer) -> GVariant* { return g_variant_new_uint32(2); },
        nullptr,
        {}};
    object_ =
        g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    owner_ = result == 1;
  }

  void screenshot(GDBusConnection* bus, const gchar* sender, GVariant* params,
                  GDBusMethodInvocation* invocation) {
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s@a{sv})", &parent, &options);
    Call call;
    call.sender = sender;
    const gchar* token = nullptr;
    if (g_variant_lookup(options, "handle_token", "&s", &token)) call.handle_token = token;
    gboolean flag = FALSE;
    if (g_variant_lookup(options, "interactive", "b", &flag)) call.interactive = flag;
    if (g_variant_lookup(options, "modal", "b", &flag)) call.modal = flag;
    g_variant_unref(options);
    std::string caller = call.sender.substr(1);
    for (auto& c : caller) {
      if (c == '.') c = '_';
    }
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + caller + "/" + call.handle_token;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!answer_.uri.empty()) {
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(answer_.uri.c_str()));
    }
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response", g_variant_new("(ua{sv})", answer_.code, &results),
                                  nullptr);
  }

  const Answer answer_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owner_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  std::vector<Call> calls_;
};

}  // namespace pellix_test
