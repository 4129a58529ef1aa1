// GtkTray: the Tray on a GtkStatusIcon (XEmbed). UI thread only. The test accessors let the
// Xvfb tests find the icon on screen and reach the menu.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "shell/plugins/tray.h"

namespace shell::plugins {

class GtkTray final : public Tray {
 public:
  explicit GtkTray(const std::string& id);
  ~GtkTray() override;
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  base::Status<std::string> set_icon(const std::vector<std::uint8_t>& png) override;
  void set_icon_name(const std::string& name) override;
  void set_title(const std::string& title) override;
  void set_tooltip(const std::string& text) override;
  void set_attention(bool attention) override;
  void set_menu(const Menu& menu) override;
  void on_menu_event(MenuEventHandler handler) override;
  void on_click(TrayClickHandler handler) override;
  void set_visible(bool visible) override;

  // Test side.
  bool is_embedded() const;
  // The icon's area on the screen, when a tray host shows it.
  std::optional<GdkRectangle> geometry() const;
  bool menu_showing() const;
  // Activates an item of the current menu as a click on it would.
  bool activate_item(const std::string& id);

 private:
  static gboolean on_button(GtkStatusIcon* icon, GdkEventButton* event, gpointer self);
  static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer self);
  static void on_item_activate(GtkMenuItem* item, gpointer self);
  void show_tooltip();

  GtkStatusIcon* icon_ = nullptr;
  GtkWidget* menu_ = nullptr;  // owned (ref-sunk); replaced by set_menu
  std::string title_;
  std::string tooltip_;
  MenuEventHandler menu_handler_;
  TrayClickHandler click_handler_;
};

}  // namespace shell::plugins
