// The tray as a StatusNotifierItem, against a small watcher and a menu reader on the session bus
// (the private bus of scripts/test). The watcher and the reader use connections of their own,
// as a panel would; everything is served from the one GLib loop the test pumps.
#include "gtk/sni_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/gobject.h"
#include "testing/sni_host.h"

namespace shell::plugins {
namespace {

using pellix_test::SniReader;
using pellix_test::SniWatcher;

bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  return pellix_test::pump_default_context_until(done, limit);
}

base::GVariantPtr property(SniReader& reader, const std::string& item, const char* name) {
  return base::GVariantPtr(reader.property(item, name));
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
  auto watcher = std::make_unique<SniWatcher>();
  if (!watcher->ok()) GTEST_SKIP() << "another StatusNotifierWatcher owns the name on this bus";
  SniReader reader(SniReader::Mode::pumping);
  ASSERT_TRUE(reader.ok());

  DesktopTray tray("example-test");
  ASSERT_TRUE(tray.is_status_notifier_item()) << "a watcher is present";
  const std::string item = tray.status_notifier_item()->bus_name();
  ASSERT_TRUE(pump_until([&] { return watcher->registered() == std::vector<std::string>{item}; }))
      << "the item did not register with the watcher";
  ASSERT_TRUE(tray.set_icon(orange_png()));
  EXPECT_FALSE(tray.set_icon({1, 2, 3}));
  tray.set_tooltip("Example");
  std::vector<TrayClick> clicks;
  std::vector<std::string> events;
  tray.on_click([&](const TrayClick& c) { clicks.push_back(c); });
  tray.on_menu_event([&](const std::string& id) { events.push_back(id); });
  tray.set_menu({MenuItem::text("show", "Open Example"), MenuItem::separator(),
                 MenuItem::text("quit", "Quit_Completely")});

  // What a host reads: the menu's path, the icon as ARGB32 in network order, the tooltip.
  auto menu_path = property(reader, item, "Menu");
  ASSERT_TRUE(menu_path);
  EXPECT_STREQ(g_variant_get_string(menu_path.get(), nullptr), kSniMenuPath);
  auto pixmaps = property(reader, item, "IconPixmap");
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
  auto tooltip = property(reader, item, "ToolTip");
  ASSERT_TRUE(tooltip);
  const gchar* title = nullptr;
  g_variant_get_child(tooltip.get(), 2, "&s", &title);
  EXPECT_STREQ(title, "Example");

  // A left click in the host is Activate: one press and release where the host says.
  ASSERT_TRUE(reader.activate(item, 10, 20));
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0].button, MouseButton::left);
  EXPECT_EQ(clicks[0].state, ButtonState::down);
  EXPECT_EQ(clicks[1].state, ButtonState::up);
  EXPECT_EQ(clicks[1].x, 10);
  EXPECT_EQ(clicks[1].y, 20);

  // The exported menu: its items and their ids; "_" is no mnemonic.
  auto menu = reader.menu(item);
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Open Example");
  EXPECT_EQ(menu[1].type, "separator");
  EXPECT_EQ(menu[2].label, "Quit__Completely");
  ASSERT_TRUE(reader.click(item, menu, "Quit__Completely"));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  EXPECT_EQ(events, std::vector<std::string>{"quit"});

  // A replaced menu is what the host reads next; a disabled item does not act.
  events.clear();
  tray.set_menu({MenuItem::text("take_notes", "Start Note Taking"),
                 MenuItem::text("finalize_meeting", "Finalize Meeting", false)});
  menu = reader.menu(item);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_FALSE(menu[1].enabled);
  ASSERT_EQ(menu[1].label, "Finalize Meeting");
  reader.click(item, menu, "Finalize Meeting");
  ASSERT_TRUE(reader.click(item, menu, "Start Note Taking"));
  ASSERT_TRUE(pump_until([&] { return !events.empty(); }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(events, std::vector<std::string>{"take_notes"});

  // The watcher goes (a panel restarting): the XEmbed icon takes over, with the same menu;
  // a new watcher gets the item back, registered afresh.
  watcher.reset();
  ASSERT_TRUE(pump_until([&] { return !tray.is_status_notifier_item(); }));
  watcher = std::make_unique<SniWatcher>();
  ASSERT_TRUE(watcher->ok());
  ASSERT_TRUE(
      pump_until([&] { return tray.is_status_notifier_item() && !watcher->registered().empty(); }));
  const std::string again = tray.status_notifier_item()->bus_name();
  EXPECT_EQ(watcher->registered(), std::vector<std::string>{again});
  menu = reader.menu(again);
  EXPECT_EQ(menu.size(), 2u);
  ASSERT_TRUE(reader.activate(again, 1, 2));
  EXPECT_EQ(clicks.size(), 4u);
}

TEST(SniTrayTest, WithoutAWatcherTheStatusIconIsUsed) {
  if (!session_ready()) GTEST_SKIP() << "needs an X display and a session bus";
  base::GObjectPtr<GDBusConnection> probe(pellix_test::connect_session_privately());
  ASSERT_TRUE(probe);
  base::GVariantPtr owner(g_dbus_connection_call_sync(
      probe.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kSniWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
  gboolean has = FALSE;
  if (owner) g_variant_get(owner.get(), "(b)", &has);
  if (has) GTEST_SKIP() << "a StatusNotifierWatcher runs on this bus";
  DesktopTray tray("example-test");
  EXPECT_FALSE(tray.is_status_notifier_item());
  EXPECT_TRUE(tray.set_icon(orange_png()));
}

}  // namespace
}  // namespace shell::plugins
