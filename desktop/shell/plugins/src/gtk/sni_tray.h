// SniTray: the Tray as a StatusNotifierItem on the session bus, with its menu exported over
// com.canonical.dbusmenu (libdbusmenu-glib). Its Id is the id it is made with, its Title and
// the heading of its ToolTip the title, the ToolTip's text the tooltip; IconName is the themed
// name where the icon theme has it (else empty, and hosts draw IconPixmap, always set), and
// Status is NeedsAttention under set_attention (with the same icon as the attention icon),
// Passive when hidden, else Active. The item registers with the desktop's
// org.kde.StatusNotifierWatcher; the host draws the icon and the menu. Activate (a left click
// in the host) reaches the click handler as a left press and release, SecondaryActivate as a
// middle one; a menu item's "clicked" event reaches the menu handler with the item's id.
//
// DesktopTray: what the program uses. It is a StatusNotifierItem while a watcher owns its name
// on the session bus and the XEmbed GtkTray otherwise, and it moves between the two when the
// watcher comes or goes (a panel restarting), replaying icon, tooltip, menu and visibility.
//
// Both are UI-thread only; D-Bus calls are served from the default main context, so their
// handlers run on the UI thread too.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugins/tray.h"

typedef struct _DbusmenuServer DbusmenuServer;
namespace shell::plugins {
class GtkTray;
}
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;

namespace shell::plugins {

inline constexpr const char* kSniWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kSniWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kSniItemPath = "/StatusNotifierItem";
inline constexpr const char* kSniMenuPath = "/MenuBar";

class SniTray final : public Tray {
 public:
  // Exports the item on `bus` and registers it with the watcher; nullptr when the bus refuses
  // the name or the object (the caller falls back to the XEmbed icon).
  static std::unique_ptr<SniTray> create(GDBusConnection* bus, const std::string& id);
  ~SniTray() override;
  SniTray(const SniTray&) = delete;
  SniTray& operator=(const SniTray&) = delete;

  base::Status<std::string> set_icon(const std::vector<std::uint8_t>& png) override;
  void set_icon_name(const std::string& name) override;
  void set_title(const std::string& title) override;
  void set_tooltip(const std::string& text) override;
  void set_attention(bool attention) override;
  void set_menu(const Menu& menu) override;
  void on_menu_event(MenuEventHandler handler) override;
  void on_click(TrayClickHandler handler) override;
  void set_visible(bool visible) override;

  // The bus name the item owns ("org.kde.StatusNotifierItem-PID-N").
  const std::string& bus_name() const { return bus_name_; }
  // Registers again with the watcher (a new watcher appeared).
  void register_with_watcher();

 private:
  SniTray(GDBusConnection* bus, std::string id);
  bool export_objects();
  void emit(const char* signal, GVariant* args = nullptr);
  GVariant* property(const gchar* name);
  const char* status() const;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* name, GError** error, gpointer self);
  static void on_item_activated(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  GDBusConnection* bus_ = nullptr;  // owned reference
  std::string id_;
  std::string bus_name_;
  guint name_id_ = 0;
  guint object_id_ = 0;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* menu_root_ = nullptr;
  GVariant* pixmaps_ = nullptr;  // a(iiay), owned
  std::string icon_name_;        // reported only where the icon theme has it
  std::string title_;
  std::string tooltip_;
  bool visible_ = true;
  bool attention_ = false;
  MenuEventHandler menu_handler_;
  TrayClickHandler click_handler_;
};

class DesktopTray final : public Tray {
 public:
  explicit DesktopTray(const std::string& id);
  ~DesktopTray() override;
  DesktopTray(const DesktopTray&) = delete;
  DesktopTray& operator=(const DesktopTray&) = delete;

  base::Status<std::string> set_icon(const std::vector<std::uint8_t>& png) override;
  void set_icon_name(const std::string& name) override;
  void set_title(const std::string& title) override;
  void set_tooltip(const std::string& text) override;
  void set_attention(bool attention) override;
  void set_menu(const Menu& menu) override;
  void on_menu_event(MenuEventHandler handler) override;
  void on_click(TrayClickHandler handler) override;
  void set_visible(bool visible) override;
  std::optional<bool> has_host() const override;

  // Test side: which kind of icon is up now.
  bool is_status_notifier_item() const { return sni_ != nullptr; }
  SniTray* status_notifier_item() const { return sni_; }
  // The XEmbed icon while it is up, else nullptr.
  GtkTray* status_icon() const { return status_icon_; }

 private:
  void use_sni(bool watcher_present);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);

  std::string id_;
  GDBusConnection* bus_ = nullptr;  // owned reference; nullptr without a session bus
  guint watch_id_ = 0;
  bool reported_ = false;  // the watch has reported once
  std::unique_ptr<Tray> current_;
  SniTray* sni_ = nullptr;          // current_ when it is the item
  GtkTray* status_icon_ = nullptr;  // current_ when it is the XEmbed icon
  std::vector<std::uint8_t> icon_;
  std::string icon_name_;
  std::string title_;
  std::optional<std::string> tooltip_;
  bool attention_ = false;
  Menu menu_;
  bool visible_ = true;
  MenuEventHandler menu_handler_;
  TrayClickHandler click_handler_;
};

}  // namespace shell::plugins
