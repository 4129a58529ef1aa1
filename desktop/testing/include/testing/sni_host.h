// A small StatusNotifier host for tests: a watcher that owns org.kde.StatusNotifierWatcher and
// records who registers, and a reader that reads an item's properties, its com.canonical.dbusmenu
// layout and clicks its items, as a panel would. Both use private connections to the session
// bus (DBUS_SESSION_BUS_ADDRESS). Header-only; needs GIO.
//
// Threads: the watcher's calls are served from the default main context. The reader either
// blocks (when another thread runs that context: SniReader::Mode::blocking) or iterates the
// default main context itself while it waits (Mode::pumping: the item is served by this thread).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellix_test {

// Plays a panel's side of the StatusNotifier exchange, so that a test can see an item register and
// then work it. An item calls SniWatcher, which stores the service string; SniReader takes an
// item's bus name and looks for it at the fixed path /StatusNotifierItem. Reading the menu takes
// two calls, the Menu property for the path and then GetLayout, and the path is kept for clicks.
// Both classes connect here: an unset address or a failed connection gives null, so ok() is
// checked before other calls.
inline GDBusConnection* connect_session_privately() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Runs the default main context on the calling thread until done() holds. The condition is tested
// before the clock, so one that already holds returns true even with a zero limit; false means
// that the time ran out.
inline bool pump_default_context_until(const std::function<bool()>& done,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
  return true;
}

class SniWatcher {
 public:
  SniWatcher() : bus_(connect_session_privately()) {
    if (bus_ == nullptr) return;
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
           </interface></node>)xml",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          auto* watcher = static_cast<SniWatcher*>(self);
          {
            // The string read with "&s" still belongs to params, so it is copied into registered_
            // here. Repeated registrations are all kept, in order of arrival.
            std::lock_guard lock(watcher->mutex_);
            watcher->registered_.emplace_back(service);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is exported before the name is requested, so an item that sees the name appear
    // finds the method in place.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    // Only an answer of 1 counts as owning the name. A failed call leaves result at 0, so ok() is
    // false even though the connection is open.
    owner_ = result == 1;
  }
  ~SniWatcher() {
    if (bus_ == nullptr) return;
    // The handler holds a plain pointer to this watcher, so the object is taken off the bus first.
    // Closing the private connection then gives up the name, which lets a later watcher take it.
    if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  // Whether this watcher owns the name (no other watcher runs on the bus).
  bool ok() const { return bus_ != nullptr && owner_; }
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  bool owner_ = false;
  mutable std::mutex mutex_;
  std::vector<std::string> registered_;
};

// One menu entry. The initial values stand for properties the item leaves out: an entry sent
// without "enabled" counts as enabled, one without "type" keeps an empty type.
struct SniMenuItem {
  gint32 id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
};

class SniReader {
 public:
  enum class Mode { blocking, pumping };
  explicit SniReader(Mode mode) : mode_(mode), bus_(connect_session_privately()) {}
  ~SniReader() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  SniReader(const SniReader&) = delete;
  SniReader& operator=(const SniReader&) = delete;
  bool ok() const { return bus_ != nullptr; }

  // The reply (owned by the caller), nullptr on an error.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method,
                 GVariant* params) {
    // The synchronous call does not run the default main context, so an item served by this same
    // thread could not answer it; that case needs the pumping branch.
    if (mode_ == Mode::blocking) {
      return g_dbus_connection_call_sync(bus_, dest.c_str(), path, iface, method, params, nullptr,
                                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    struct Reply {
      bool done = false;
      GVariant* value = nullptr;
    } reply;
    g_dbus_connection_call(
        bus_, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          r->done = true;
        },
        &reply);
    // The call gives up after 5000 ms, before the pump's own 10 s limit, so an item that does not
    // answer ends the wait through the callback with a null value.
    pump_default_context_until([&] { return reply.done; });
    return reply.value;
  }

  // An item property (owned by the caller), nullptr on an error.
  GVariant* property(const std::string& item, const char* name) {
    GVariant* reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  bool activate(const std::string& item, gint32 x, gint32 y) {
    return done(call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                     g_variant_new("(ii)", x, y)));
  }

  // The top level of the item's menu.
  std::vector<SniMenuItem> menu(const std::string& item) {
    GVariant* path = property(item, "Menu");
    if (path == nullptr) return {};
    std::string menu_path = g_variant_get_string(path, nullptr);
    g_variant_unref(path);
    // An empty list of property names, closed by the null that "^as" needs, asks for all
    // properties.
    const gchar* none[] = {nullptr};
    GVariant* reply = call(item, menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, none));
    std::vector<SniMenuItem> items;
    if (reply == nullptr) return items;
    guint32 revision = 0;
    gint32 root_id = 0;
    GVariant* root_props = nullptr;
    GVariantIter* children = nullptr;
    // The "@a{sv}" part yields a reference and the "av" part an iterator; both are the caller's to
    // release, as happens after the loop.
    g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root_id, &root_props, &children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
      SniMenuItem entry;
      GVariant* props = nullptr;
      GVariantIter* grandchildren = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, &grandchildren);
      GVariantDict dict;
      g_variant_dict_init(&dict, props);
      const gchar* text = nullptr;
      // A lookup that finds no such key, or a value of another type, returns false and the entry
      // keeps its initial value.
      if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
      if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
      // GVariant writes a "b" as a gboolean, which is an int, so it cannot go straight into the
      // bool member.
      gboolean enabled = TRUE;
      if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
      g_variant_dict_clear(&dict);
      items.push_back(entry);
      g_variant_iter_free(grandchildren);
      g_variant_unref(props);
      g_variant_unref(child);
    }
    g_variant_iter_free(children);
    g_variant_unref(root_props);
    g_variant_unref(reply);
    // Kept only after a layout was read, so a failed read leaves the path of the earlier menu in
    // use.
    menu_path_ = menu_path;
    return items;
  }

  // Clicks the item of `label` in the menu last read; false when there is none.
  bool click(const std::string& item, const std::vector<SniMenuItem>& menu,
             const std::string& label) {
    // Takes the first entry whose label is exactly equal, whether or not it is enabled, and sends
    // its id, not its position.
    for (const auto& entry : menu) {
      if (entry.label != label) continue;
      return done(call(item, menu_path_.c_str(), "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u)));
    }
    return false;
  }

 private:
  static bool done(GVariant* reply) {
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }

  Mode mode_;
  GDBusConnection* bus_ = nullptr;
  std::string menu_path_ = "/MenuBar";
};

}  // namespace pellix_test
