// GtkStatusIcon is deprecated in GTK 3 but remains the XEmbed tray icon that X11 tray hosts
// (trayer, stalonetray, most panels) show; where the desktop runs a StatusNotifierWatcher,
// DesktopTray (sni_tray.h) uses the StatusNotifierItem instead.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "gtk_tray.h"

#include "base/gobject.h"

// Only for GDK_IS_X11_DISPLAY: Xlib's Status and None macros go again at once.
#include <gdk/gdkx.h>
#undef Status
#undef None

namespace shell::plugins {

namespace {
constexpr const char* kItemId = "shell-tray-item-id";
}

GtkTray::GtkTray(const std::string& id) : icon_(gtk_status_icon_new()) {
  gtk_status_icon_set_name(icon_, id.c_str());
  gtk_status_icon_set_title(icon_, id.c_str());
  g_signal_connect(icon_, "button-press-event", G_CALLBACK(&GtkTray::on_button), this);
  g_signal_connect(icon_, "button-release-event", G_CALLBACK(&GtkTray::on_button), this);
  g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTray::on_popup), this);
  gtk_status_icon_set_visible(icon_, TRUE);
}

GtkTray::~GtkTray() {
  g_signal_handlers_disconnect_by_data(icon_, this);
  gtk_status_icon_set_visible(icon_, FALSE);
  g_object_unref(icon_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

base::Status<std::string> GtkTray::set_icon(const std::vector<std::uint8_t>& png) {
  base::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  base::GErrorPtr error;
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out()) &&
            gdk_pixbuf_loader_close(loader.get(), error.out());
  std::string message = base::message_of(error, "not a PNG image");
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (pixbuf == nullptr) {
    if (!ok) gdk_pixbuf_loader_close(loader.get(), nullptr);
    return base::Err(std::move(message));
  }
  // XEmbed exists only on X11: on a Wayland display the status icon has no icon widget to draw
  // into (and GTK's own call would assert on it), and no host can ever embed it.
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display))
    gtk_status_icon_set_from_pixbuf(icon_, pixbuf);
  return base::ok();
}

// The image stays: an XEmbed host draws what the icon paints.
void GtkTray::set_icon_name(const std::string&) {}

void GtkTray::set_title(const std::string& title) {
  title_ = title;
  gtk_status_icon_set_title(icon_, title.c_str());
  show_tooltip();
}

void GtkTray::set_tooltip(const std::string& text) {
  tooltip_ = text;
  show_tooltip();
}

// XEmbed has no attention state.
void GtkTray::set_attention(bool) {}

// A status icon's tooltip is one text: the title on its first line.
void GtkTray::show_tooltip() {
  std::string text = title_;
  if (!tooltip_.empty()) text += (text.empty() ? "" : "\n") + tooltip_;
  gtk_status_icon_set_tooltip_text(icon_, text.c_str());
}

void GtkTray::set_menu(const Menu& menu) {
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (const MenuItem& item : menu) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItem::Kind::separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_object_set_data_full(G_OBJECT(widget), kItemId, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_item_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
  }
  gtk_widget_show_all(menu_);
}

void GtkTray::on_menu_event(MenuEventHandler handler) { menu_handler_ = std::move(handler); }
void GtkTray::on_click(TrayClickHandler handler) { click_handler_ = std::move(handler); }
void GtkTray::set_visible(bool visible) { gtk_status_icon_set_visible(icon_, visible); }

bool GtkTray::is_embedded() const { return gtk_status_icon_is_embedded(icon_); }

std::optional<GdkRectangle> GtkTray::geometry() const {
  GdkRectangle area{};
  if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr)) return std::nullopt;
  return area;
}

bool GtkTray::menu_showing() const { return menu_ != nullptr && gtk_widget_get_mapped(menu_); }

bool GtkTray::activate_item(const std::string& id) {
  if (menu_ == nullptr) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  bool done = false;
  for (GList* l = children; l != nullptr && !done; l = l->next) {
    auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kItemId));
    if (item_id != nullptr && id == item_id && gtk_widget_is_sensitive(GTK_WIDGET(l->data))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      done = true;
    }
  }
  g_list_free(children);
  return done;
}

gboolean GtkTray::on_button(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  // Double and triple clicks arrive as extra press events of their own; they are not clicks.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return FALSE;
  if (!tray->click_handler_) return FALSE;
  TrayClick click;
  click.button = event->button == 1   ? MouseButton::left
                 : event->button == 3 ? MouseButton::right
                                      : MouseButton::middle;
  if (event->button != 1 && event->button != 2 && event->button != 3) return FALSE;
  click.state = event->type == GDK_BUTTON_PRESS ? ButtonState::down : ButtonState::up;
  click.x = static_cast<std::int32_t>(event->x_root);
  click.y = static_cast<std::int32_t>(event->y_root);
  tray->click_handler_(click);
  return FALSE;  // let GtkStatusIcon go on (the right button opens the menu)
}

void GtkTray::on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  if (tray->menu_ == nullptr) return;
  gtk_menu_popup_at_pointer(GTK_MENU(tray->menu_), nullptr);
}

void GtkTray::on_item_activate(GtkMenuItem* item, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
  if (id != nullptr && tray->menu_handler_) tray->menu_handler_(id);
}

}  // namespace shell::plugins
