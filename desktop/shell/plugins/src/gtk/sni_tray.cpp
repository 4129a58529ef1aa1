/*
 * Puts an application's icon in the desktop tray, either as a D-Bus item that the panel draws or
 * as an XEmbed icon. DesktopTray builds one of the two in its constructor, stores what the program
 * sets, passes it on to the current icon, and replays it when the watcher's coming or going forces
 * a swap. SniTray answers a host's property reads from its own fields, so a setter changes the
 * field first and then emits a signal that makes the host read again. Host calls travel back
 * through static callbacks to SniTray's handlers, which DesktopTray points at whatever handlers
 * the program has set by then.
 */
#include "sni_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>

#include "base/gobject.h"
#include "base/log.h"
#include "gtk_tray.h"

// Last: Xlib defines Status and other plain names.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#undef Status
#endif

namespace shell::plugins {

namespace {

constexpr const char* kLog = "shell::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Key under which set_menu stores a menu item's id on the GObject and on_item_activated finds it
// again.
constexpr const char* kItemIdKey = "shell-tray-item-id";
// Bounds the synchronous bus calls too. Those block the UI thread, so a silent bus can hold it for
// up to two seconds per call.
constexpr int kBusTimeoutMs = 2000;

// The contract GDBus enforces for the item: it answers introspection from this text and checks
// incoming calls against it before our callbacks run. A property added here also needs a branch in
// property(), and a method needs one in on_method, which otherwise answers it with an empty reply.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed on the first call and shared by later items. Registered objects refer to this
// description, so it has to outlive them.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);  // kept for good
  return node->interfaces[0];
}

// The result is floating: the caller must sink it or hand it to a call that consumes it, as the
// constructor and the ToolTip branch do.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// dbusmenu labels mark mnemonics with "_"; ours carry none, so every "_" is literal.
std::string menu_label(const std::string& label) {
  // "my_file" becomes "my__file", which a host shows as "my_file" again instead of underlining the
  // f.
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Asks the bus for `name`; true when this connection is now its only owner.
bool request_name(GDBusConnection* bus, const std::string& name) {
  base::GErrorPtr error;
  // Without queueing, a name held by someone else is refused at once, rather than being granted at
  // some later time when nobody here expects it.
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, error.out()));
  if (!reply) {
    base::log::warn(kLog, "could not own {} on the session bus: {}", name,
                    base::message_of(error, "no reply"));
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply.get(), "(u)", &result);
  return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

// A failed or timed-out call counts as no owner, which leads DesktopTray to the XEmbed icon.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  base::GVariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr, nullptr));
  gboolean has = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &has);
  return has;
}

}  // namespace

// --- SniTray ---------------------------------------------------------------------------------

SniTray::SniTray(GDBusConnection* bus, std::string id)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), id_(std::move(id)) {
  // The serial gives each item in this process its own bus name, so a rebuilt item never competes
  // with its predecessor. In process 4242 the first two end in -4242-1 and -4242-2.
  static std::atomic<int> serial{0};
  bus_name_ =
      "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  // Holding an empty array from the start lets property() and the destructor use pixmaps_ without
  // a null check.
  pixmaps_ = g_variant_ref_sink(empty_pixmaps());
}

// When the export fails, dropping the unique_ptr runs the destructor, which undoes whatever part
// had succeeded. Registration comes last because the watcher may look at the item as soon as it
// hears the name.
std::unique_ptr<SniTray> SniTray::create(GDBusConnection* bus, const std::string& id) {
  std::unique_ptr<SniTray> tray(new SniTray(bus, id));
  if (!tray->export_objects()) return nullptr;
  tray->register_with_watcher();
  return tray;
}

// Exports the object before asking for the name, so anyone who sees the name appear finds the
// object already there. Returning false leaves a half-built item that is only fit to be destroyed.
bool SniTray::export_objects() {
  // The empty slot is the property setter; the interface declares its properties read-only, so
  // none is needed.
  static const GDBusInterfaceVTable vtable{
      &SniTray::on_method, &SniTray::on_get_property, nullptr, {}};
  base::GErrorPtr error;
  // The path is fixed, and GDBus accepts one object per path and interface on a connection. A
  // second item on the same connection is therefore refused while the first is alive.
  object_id_ = g_dbus_connection_register_object(bus_, kSniItemPath, item_interface_info(), &vtable,
                                                 this, nullptr, error.out());
  if (object_id_ == 0) {
    base::log::warn(kLog, "could not export the status notifier item: {}",
                    base::message_of(error, "refused"));
    return false;
  }
  if (!request_name(bus_, bus_name_)) return false;
  // Not an id from the bus, just a mark that the name is ours and the destructor has to release
  // it.
  name_id_ = 1;
  menu_server_ = dbusmenu_server_new(kSniMenuPath);
  // The server needs a root before a host asks for the menu, so it starts with one that has no
  // children. set_menu uses menu_server_ and must not run before the line above.
  set_menu({});
  return true;
}

// Also runs on an item whose export failed halfway, hence the test before each step. The name goes
// back explicitly because the bus connection is shared and may outlive the item, so the bus would
// not drop the name by itself.
SniTray::~SniTray() {
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (menu_root_ != nullptr) {
    g_signal_handlers_disconnect_by_data(menu_root_, this);
    g_object_unref(menu_root_);
  }
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (name_id_ != 0) {
    base::GVariantPtr released(g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kBusTimeoutMs, nullptr, nullptr));
  }
  g_variant_unref(pixmaps_);
  g_object_unref(bus_);
}

// Sends the name and returns without waiting. The callback gets no pointer to this object, so the
// item may be destroyed before the reply arrives. A refusal is only logged and the item stays
// exported.
void SniTray::register_with_watcher() {
  g_dbus_connection_call(
      bus_, kSniWatcherName, kSniWatcherPath, kSniWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        base::GErrorPtr error;
        base::GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (!reply) {
          base::log::warn(kLog, "the status notifier watcher refused the tray item: {}",
                          base::message_of(error, "no reply"));
        }
      },
      nullptr);
}

// Decodes the PNG and turns it into the one pixmap that serves as both normal and attention icon.
// On failure the previous pixmap stays and no signal goes out.
base::Status<std::string> SniTray::set_icon(const std::vector<std::uint8_t>& png) {
  base::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  base::GErrorPtr error;
  // Closing is part of the check: a truncated image can pass the write and fail only when the
  // loader is told that no more data will come.
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out()) &&
            gdk_pixbuf_loader_close(loader.get(), error.out());
  std::string message = base::message_of(error, "not a PNG image");
  GdkPixbuf* decoded = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (decoded == nullptr) {
    if (!ok) gdk_pixbuf_loader_close(loader.get(), nullptr);
    return base::Err(std::move(message));
  }
  // The item carries ARGB32 in network byte order, row after row without padding.
  base::GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  // After gdk_pixbuf_add_alpha there are four bytes to a pixel, but rows may still be padded. The
  // source is therefore stepped by stride and the target by width * 4.
  const int width = gdk_pixbuf_get_width(rgba.get());
  const int height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  std::vector<guchar> argb(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      guchar* q = argb.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      // Moves alpha to the front: the RGBA bytes 10 20 30 FF become FF 10 20 30. With a width of
      // 2, the pixel at x 1, y 1 starts at byte (1 * 2 + 1) * 4 = 12 of the target.
      q[0] = p[3];
      q[1] = p[0];
      q[2] = p[1];
      q[3] = p[2];
    }
  }
  // Copies the bytes, so argb may go out of scope. The new value is floating and the builder takes
  // it over through the "@ay" below.
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&builder, "(ii@ay)", width, height, bytes);
  // Replies already under way hold their own reference to the old pixmap, so giving up ours does
  // not disturb them.
  g_variant_unref(pixmaps_);
  pixmaps_ = g_variant_ref_sink(g_variant_builder_end(&builder));
  emit("NewIcon");
  emit("NewAttentionIcon");
  return base::ok();
}

void SniTray::set_icon_name(const std::string& name) {
  // A name the host cannot find would leave it nothing to draw (some hosts then ignore the
  // pixmap): only a name our icon theme finds is reported.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  const bool themed =
      !name.empty() && theme != nullptr && gtk_icon_theme_has_icon(theme, name.c_str());
  const std::string reported = themed ? name : std::string();
  if (!name.empty() && !themed) {
    base::log::info(kLog, "the icon theme has no {}: the tray item carries its image only", name);
  }
  // Compares what hosts see, not what was asked for: going from one name the theme lacks to
  // another leaves the empty string in place and sends nothing.
  if (reported == icon_name_) return;
  icon_name_ = reported;
  emit("NewIcon");
  emit("NewAttentionIcon");
  // The ToolTip property carries the icon name as well, so a host has to read it again too.
  emit("NewToolTip");
}

void SniTray::set_title(const std::string& title) {
  if (title == title_) return;
  title_ = title;
  emit("NewTitle");
  // The title is also the tooltip's heading, and setting or clearing it decides whether the
  // tooltip text moves into that heading.
  emit("NewToolTip");
}

void SniTray::set_tooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  emit("NewToolTip");
}

void SniTray::set_attention(bool attention) {
  if (attention == attention_) return;
  attention_ = attention;
  // A hidden item reports Passive with or without attention, so there is no change to announce.
  // set_visible sends the right status once the item shows again.
  if (visible_) emit("NewStatus", g_variant_new("(s)", status()));
}

const char* SniTray::status() const {
  // Being hidden outranks attention: a hidden item that wants attention is still Passive.
  if (!visible_) return "Passive";
  return attention_ ? "NeedsAttention" : "Active";
}

// Builds a whole new tree instead of editing the old one, then swaps roots. Separators get neither
// an id nor a handler, so they never reach the menu handler.
void SniTray::set_menu(const Menu& menu) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const MenuItem& item : menu) {
    DbusmenuMenuitem* child = dbusmenu_menuitem_new();
    if (item.kind == MenuItem::Kind::separator) {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(child, DBUSMENU_MENUITEM_PROP_LABEL,
                                     menu_label(item.label).c_str());
      dbusmenu_menuitem_property_set_bool(child, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled);
      // The menu item owns this copy of the id and frees it with itself, so the caller's Menu need
      // not stay alive.
      g_object_set_data_full(G_OBJECT(child), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(child, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&SniTray::on_item_activated), this);
    }
    dbusmenu_menuitem_child_append(root, child);
    g_object_unref(child);  // the root holds it
  }
  dbusmenu_server_set_root(menu_server_, root);  // announces the new layout
  // The old tree goes only after the server has the new root. Its handlers are cut first, since an
  // old item that is still referenced elsewhere could otherwise call into this object later.
  if (menu_root_ != nullptr) {
    for (GList* l = dbusmenu_menuitem_get_children(menu_root_); l != nullptr; l = l->next) {
      g_signal_handlers_disconnect_by_data(l->data, this);
    }
    g_object_unref(menu_root_);
  }
  // Keeps the reference from dbusmenu_menuitem_new; the next set_menu or the destructor gives it
  // up.
  menu_root_ = root;
}

void SniTray::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }
void SniTray::on_click(TrayClickHandler handler) { click_handler_ = std::move(handler); }

void SniTray::set_visible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  emit("NewStatus", g_variant_new("(s)", status()));
}

// Broadcasts to any listener, since no destination is named. A floating args value is consumed, so
// callers build it in place and do not release it.
void SniTray::emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus_, nullptr, kSniItemPath, kItemInterface, signal, args, nullptr);
}

// Gives the caller a value it must consume, or nullptr for an unknown name. GDBus drops one
// reference from what it gets, which is why the shared pixmaps_ is returned with an extra one.
GVariant* SniTray::property(const gchar* name) {
  const std::string_view n(name);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(id_.c_str());
  if (n == "Title") return g_variant_new_string(title_.empty() ? id_.c_str() : title_.c_str());
  if (n == "Status") return g_variant_new_string(status());
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "AttentionIconName") return g_variant_new_string(icon_name_.c_str());
  if (n == "IconPixmap" || n == "AttentionIconPixmap") return g_variant_ref(pixmaps_);
  if (n == "ToolTip") {
    // A host that shows one line shows the heading: the tooltip's text, without a title.
    const std::string& heading = title_.empty() ? tooltip_ : title_;
    const std::string& text = title_.empty() ? std::string() : tooltip_;
    return g_variant_new("(s@a(iiay)ss)", icon_name_.c_str(), empty_pixmaps(), heading.c_str(),
                         text.c_str());
  }
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kSniMenuPath);
  return nullptr;
}

void SniTray::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  const std::string_view m(method);
  if (m == "Activate" || m == "SecondaryActivate" || m == "ContextMenu") {
    gint32 x = 0, y = 0;
    g_variant_get(params, "(ii)", &x, &y);
    // Answers before running the handler, so the host does not wait while the program reacts, for
    // instance by opening a window. This call also uses up the invocation, which must not be
    // touched afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (!self->click_handler_) return;
    // The host reports a whole click; the handlers see it as a press and a release.
    TrayClick click;
    click.button = m == "Activate"            ? MouseButton::left
                   : m == "SecondaryActivate" ? MouseButton::middle
                                              : MouseButton::right;
    click.x = x;
    click.y = y;
    click.state = ButtonState::down;
    // The copy stays callable if the handler replaces itself or destroys the tray during the
    // press. For the same reason self is not used after this line.
    auto handler = self->click_handler_;
    handler(click);
    click.state = ButtonState::up;
    handler(click);
    return;
  }
  // Scroll: nothing to do.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* SniTray::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer data) {
  GVariant* value = static_cast<SniTray*>(data)->property(name);
  if (value == nullptr) {
    // GDBus requires an error to be set whenever the getter returns nullptr.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

void SniTray::on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* self = static_cast<SniTray*>(data);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id == nullptr || !self->menu_handler_) return;
  // The host draws the menu and may send a click for an item that has been disabled since, so the
  // state is checked again here.
  if (!dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
  auto handler = self->menu_handler_;
  handler(id);
}

// --- DesktopTray -----------------------------------------------------------------------------

DesktopTray::DesktopTray(const std::string& id) : id_(id) {
  // Without a session bus this is nullptr, and the XEmbed icon is used for the whole life of the
  // object because no watch is set up.
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Picks an icon right away, so current_ is set before the constructor returns and the setters
  // can use it unchecked. The watch below reports only later, from the main loop.
  use_sni(bus_ != nullptr && name_has_owner(bus_, kSniWatcherName));
  if (bus_ != nullptr) {
    watch_id_ = g_bus_watch_name_on_connection(bus_, kSniWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &DesktopTray::on_watcher_appeared,
                                               &DesktopTray::on_watcher_vanished, this, nullptr);
  }
}

DesktopTray::~DesktopTray() {
  // Comes first so that no watcher report can arrive while the icon is being taken down.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  sni_ = nullptr;
  status_icon_ = nullptr;
  current_.reset();
  if (bus_ != nullptr) g_object_unref(bus_);
}

// Brings the icon in line with the watcher. An item that is already up just registers again, and
// an XEmbed icon stays when there is still no watcher. Otherwise a new icon is built and gets the
// stored state.
void DesktopTray::use_sni(bool watcher_present) {
  if (watcher_present && sni_ != nullptr) {
    sni_->register_with_watcher();  // a new watcher knows nothing of the item
    return;
  }
  if (!watcher_present && current_ && sni_ == nullptr) return;
  std::unique_ptr<Tray> next;
  SniTray* sni = nullptr;
  if (watcher_present) {
    // Reached only while no item is up, so the fixed object path is free on this connection.
    auto item = SniTray::create(bus_, id_);
    sni = item.get();
    next = std::move(item);
  }
  GtkTray* icon = nullptr;
  // Also taken when a watcher runs but the item could not be exported, so there is an icon object
  // either way.
  if (!next) {
    auto status = std::make_unique<GtkTray>(id_);
    icon = status.get();
    next = std::move(status);
  }
  base::log::info(kLog, "tray icon: {}", sni ? "status notifier item" : "XEmbed status icon");
  // The two plain pointers look into current_, so they are cleared before it is destroyed and set
  // again once the new icon is in place.
  sni_ = nullptr;
  status_icon_ = nullptr;
  current_.reset();  // the old icon leaves before the new one shows
  current_ = std::move(next);
  sni_ = sni;
  status_icon_ = icon;
  // The result can be ignored because icon_ holds only bytes that an earlier icon accepted.
  if (!icon_.empty()) (void)current_->set_icon(icon_);
  if (!icon_name_.empty()) current_->set_icon_name(icon_name_);
  if (!title_.empty()) current_->set_title(title_);
  // An optional tells "never set" from "set to empty": an empty tooltip the program asked for is
  // replayed, an unset one is left alone.
  if (tooltip_) current_->set_tooltip(*tooltip_);
  current_->set_attention(attention_);
  current_->set_menu(menu_);
  current_->set_visible(visible_);
  // These wrappers look up the program's handler at the time of the event. on_menu_event and
  // on_click therefore only store it, and it keeps working after a swap.
  current_->on_menu_event([this](const std::string& item) {
    if (auto handler = menu_handler_) handler(item);
  });
  current_->on_click([this](const TrayClick& click) {
    if (auto handler = click_handler_) handler(click);
  });
}

void DesktopTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<DesktopTray*>(self);
  // The first report only confirms what the constructor found; a later one is a new watcher.
  const bool first = !tray->reported_;
  tray->reported_ = true;
  // Registering twice would be needless here. If the first report finds no item, the watcher
  // started after the constructor's check or the export failed, and use_sni tries again.
  if (first && tray->sni_ != nullptr) return;
  tray->use_sni(true);
}

void DesktopTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<DesktopTray*>(self);
  // Marks the first report as spent, so a watcher that appears later counts as new.
  tray->reported_ = true;
  tray->use_sni(false);
}

base::Status<std::string> DesktopTray::set_icon(const std::vector<std::uint8_t>& png) {
  auto set = current_->set_icon(png);
  // Stored only on success, so a rejected image neither replaces the good one nor gets replayed
  // after a swap.
  if (set.ok()) icon_ = png;
  return set;
}

void DesktopTray::set_icon_name(const std::string& name) {
  icon_name_ = name;
  current_->set_icon_name(name);
}

void DesktopTray::set_title(const std::string& title) {
  title_ = title;
  current_->set_title(title);
}

void DesktopTray::set_tooltip(const std::string& text) {
  tooltip_ = text;
  current_->set_tooltip(text);
}

void DesktopTray::set_attention(bool attention) {
  attention_ = attention;
  current_->set_attention(attention);
}

void DesktopTray::set_menu(const Menu& menu) {
  menu_ = menu;
  current_->set_menu(menu);
}

void DesktopTray::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }
void DesktopTray::on_click(TrayClickHandler handler) { click_handler_ = std::move(handler); }

void DesktopTray::set_visible(bool visible) {
  visible_ = visible;
  current_->set_visible(visible);
}

// For the XEmbed icon, asks the X server whether a tray manager is running; the answer holds only
// for the moment of the call.
std::optional<bool> DesktopTray::has_host() const {
  if (sni_ != nullptr) return true;  // a watcher runs
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  // GDK may be running on another backend such as Wayland, where the Xlib calls below would have
  // no display to work on.
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    // A tray manager owns the selection named after its screen, so screen 0 gives
    // _NET_SYSTEM_TRAY_S0. No owner means nobody would embed the icon.
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    const Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
  }
#endif
  return false;  // no X screen: a status icon has nowhere to go
}

std::unique_ptr<Tray> make_gtk_tray(const std::string& id) {
  return std::make_unique<DesktopTray>(id);
}

}  // namespace shell::plugins
