// The tray as a StatusNotifierItem, against a small watcher and a menu reader on the session bus
// (the private bus of scripts/test). The watcher and the reader use connections of their own,
// as a panel would; everything is served from the one GLib loop the test pumps.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/gobject.h"
#include "gtk/sni_tray.h"

namespace shell::plugins {
namespace {

bool pump_until(const std::function<bool()>& done,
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

GDBusConnection* connect_private() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// A call answered while the loop runs (the item is served by this very loop).
base::GVariantPtr call(GDBusConnection* bus, const std::string& dest, const char* path,
                       const char* iface, const char* method, GVariant* params) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  g_dbus_connection_call(
      bus, dest.c_str(), path, iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->done = true;
      },
      &reply);
  pump_until([&] { return reply.done; });
  return base::GVariantPtr(reply.value);
}

base::GVariantPtr property(GDBusConnection* bus, const std::string& dest, const char* name) {
  base::GVariantPtr reply = call(bus, dest, kSniItemPath, "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!reply) return {};
  GVariant* value = nullptr;
  g_variant_get(reply.get(), "(v)", &value);
  return base::GVariantPtr(value);
}

// The watcher: owns org.kde.StatusNotifierWatcher and records who registers.
class TestWatcher {
 public:
  TestWatcher() : bus_(connect_private()) {
    if (!bus_) return;
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        R"(<node><interface name="org.kde.StatusNotifierWatcher">
             <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
           </interface></node>)",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          static_cast<TestWatcher*>(self)->registered.emplace_back(service);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_.get(), kSniWatcherPath, node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    base::GVariantPtr owned(g_dbus_connection_call_sync(
        bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", kSniWatcherName, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    guint32 result = 0;
    if (owned) g_variant_get(owned.get(), "(u)", &result);
    owner_ = result == 1;
  }
  ~TestWatcher() {
    if (object_ != 0) g_dbus_connection_unregister_object(bus_.get(), object_);
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  bool ok() const { return bus_ && owner_; }

  std::vector<std::string> registered;

 private:
  base::GObjectPtr<GDBusConnection> bus_;
  guint object_ = 0;
  bool owner_ = false;
};

struct LayoutItem {
  gint32 id = 0;
  std::string label;
  std::string type;
  bool enabled = true;
};

// The menu's top level as a host reads it.
std::vector<LayoutItem> read_menu(GDBusConnection* bus, const std::string& dest) {
  const gchar* none[] = {nullptr};
  base::GVariantPtr reply = call(bus, dest, kSniMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                 g_variant_new("(ii^as)", 0, -1, none));
  std::vector<LayoutItem> items;
  if (!reply) return items;
  guint32 revision = 0;
  gint32 root_id = 0;
  GVariant* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(reply.get(), "(u(i@a{sv}av))", &revision, &root_id, &root_props, &children);
  GVariant* child = nullptr;
  while (g_variant_iter_next(children, "v", &child)) {
    LayoutItem item;
    GVariant* props = nullptr;
    GVariantIter* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &item.id, &props, &grandchildren);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* text = nullptr;
    if (g_variant_dict_lookup(&dict, "label", "&s", &text)) item.label = text;
    if (g_variant_dict_lookup(&dict, "type", "&s", &text)) item.type = text;
    gboolean enabled = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) item.enabled = enabled;
    g_variant_dict_clear(&dict);
    items.push_back(item);
    g_variant_iter_free(grandchildren);
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_props);
  return items;
}

bool click_item(GDBusConnection* bus, const std::string& dest, gint32 id) {
  return static_cast<bool>(call(bus, dest, kSniMenuPath, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)));
}

std::optional<gint32> id_of(const std::vector<LayoutItem>& items, const std::string& label) {
  for (const auto& item : items) {
    if (item.label == label) return item.id;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> orange_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0xff8800ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> png(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pixbuf);
  return png;
}

bool session_ready() {
  static bool ok = std::getenv("DISPLAY") != nullptr &&
                   std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr &&
                   gtk_init_check(nullptr, nullptr);
  return ok;
}

TEST(SniTrayTest, ItemRegistersActivatesAndExportsItsMenu) {
  if (!session_ready()) GTEST_SKIP() << "needs an X display and a session bus";
  auto watcher = std::make_unique<TestWatcher>();
  if (!watcher->ok()) GTEST_SKIP() << "another StatusNotifierWatcher owns the name on this bus";
  base::GObjectPtr<GDBusConnection> reader(connect_private());
  ASSERT_TRUE(reader);

  DesktopTray tray("pellix-test");
  ASSERT_TRUE(tray.is_status_notifier_item()) << "a watcher is present";
  const std::string item = tray.status_notifier_item()->bus_name();
  ASSERT_TRUE(pump_until([&] { return watcher->registered == std::vector<std::string>{item}; }))
      << "the item did not register with the watcher";
  ASSERT_TRUE(tray.set_icon(orange_png()));
  EXPECT_FALSE(tray.set_icon({1, 2, 3}));
  tray.set_tooltip("Pellix");
  std::vector<TrayClick> clicks;
  std::vector<std::string> events;
  tray.on_click([&](const TrayClick& c) { clicks.push_back(c); });
  tray.on_menu_event([&](const std::string& id) { events.push_back(id); });
  tray.set_menu({MenuItem::text("show", "Open Pellix"), MenuItem::separator(),
                 MenuItem::text("quit", "Quit_Completely")});

  // What a host reads: the menu's path, the icon as ARGB32 in network order, the tooltip.
  auto menu_path = property(reader.get(), item, "Menu");
  ASSERT_TRUE(menu_path);
  EXPECT_STREQ(g_variant_get_string(menu_path.get(), nullptr), kSniMenuPath);
  auto pixmaps = property(reader.get(), item, "IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
  gint32 width = 0, height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  auto* argb = static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, 1));
  EXPECT_EQ(width, 16);
  EXPECT_EQ(height, 16);
  ASSERT_EQ(size, 16u * 16u * 4u);
  EXPECT_EQ((std::vector<int>{argb[0], argb[1], argb[2], argb[3]}),
            (std::vector<int>{0xff, 0xff, 0x88, 0x00}));
  g_variant_unref(bytes);
  auto tooltip = property(reader.get(), item, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Pellix");

  // A left click in the host is Activate: one press and release where the host says.
  ASSERT_TRUE(call(reader.get(), item, kSniItemPath, "org.kde.StatusNotifierItem", "Activate",
                   g_variant_new("(ii)", 10, 20)));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].button, MouseButton::left);
  EXPECT_EQ(clicks[0].state, ButtonState::down);
  EXPECT_EQ(clicks[1].state, ButtonState::up);
  EXPECT_EQ(clicks[1].x, 10);
  EXPECT_EQ(clicks[1].y, 20);

  // The exported menu: its items and their ids; "_" is no mnemonic.
  auto menu = read_menu(reader.get(), item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Open Pellix");
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Quit__Completely");
  ASSERT_TRUE(click_item(reader.get(), item, menu[2].id));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<std::string>{"quit"});

  // A replaced menu is what the host reads next; a disabled item does not act.
  events.clear();
  tray.set_menu({MenuItem::text("take_notes", "Start Note Taking"),
                 MenuItem::text("finalize_meeting", "Finalize Meeting", false)});
  menu = read_menu(reader.get(), item);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_FALSE(menu[1].enabled);
  ASSERT_TRUE(id_of(menu, "Finalize Meeting"));
  click_item(reader.get(), item, *id_of(menu, "Finalize Meeting"));
  ASSERT_TRUE(click_item(reader.get(), item, *id_of(menu, "Start Note Taking")));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(events, std::vector<std::string>{"take_notes"});

  // The watcher goes (a panel restarting): the XEmbed icon takes over, with the same menu;
  // a new watcher gets the item back, registered afresh.
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return !tray.is_status_notifier_item(); }));
  watcher = std::make_unique<TestWatcher>();
  ASSERT_TRUE(watcher->ok());
  ASSERT_TRUE(pump_until([&] { return tray.is_status_notifier_item() && !watcher->registered.empty(); }));
  const std::string again = tray.status_notifier_item()->bus_name();
  EXPECT_EQ(watcher->registered, std::vector<std::string>{again});
  menu = read_menu(reader.get(), again);
  EXPECT_EQ(menu.size(), 2u);
  ASSERT_TRUE(call(reader.get(), again, kSniItemPath, "org.kde.StatusNotifierItem", "Activate",
                   g_variant_new("(ii)", 1, 2)));
  EXPECT_EQ(clicks.size(), 4u);
}

TEST(SniTrayTest, WithoutAWatcherTheStatusIconIsUsed) {
  if (!session_ready()) GTEST_SKIP() << "needs an X display and a session bus";
  base::GObjectPtr<GDBusConnection> probe(connect_private());
  ASSERT_TRUE(probe);
  base::GVariantPtr owner(g_dbus_connection_call_sync(
      probe.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kSniWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  gboolean has = FALSE;
  if (owner) g_variant_get(owner.get(), "(b)", &has);
  if (has) GTEST_SKIP() << "a StatusNotifierWatcher runs on this bus";
  DesktopTray tray("pellix-test");
  EXPECT_FALSE(tray.is_status_notifier_item());
  EXPECT_TRUE(tray.set_icon(orange_png()));
}

}  // namespace
}  // namespace shell::plugins
