// The desktop's colour scheme for every window of the GTK backend.
//
// GTK 3 reads no desktop portal by itself: where the desktop keeps its light or dark choice in
// the Settings portal (org.freedesktop.appearance "color-scheme", as GNOME 42 and later and KDE
// Plasma do), a GTK 3 program stays light. DesktopAppearance reads that setting at start and
// follows its SettingChanged signal, and gives it to GTK's "gtk-application-prefer-dark-theme":
// the web views turn that into the pages' `prefers-color-scheme`, live, and GTK's own widgets
// (dialogs, menus) take their dark variant. "No preference", and a desktop whose portal does
// not answer, leave GTK's own setting (settings.ini, XSETTINGS) in force, as before.
//
// The engine tells a page's media-query listeners of a new scheme only when it next updates
// that page's rendering, and some compositors (mutter, and both desktops' Xwayland) let a
// shown window go for a long time without a frame. So whenever GTK's setting changes, ours or
// the session's, `changed` runs once the turn of the loop is over (the web views have passed
// the new value on to the engine by then), and the backend has every page told.
//
// UI thread only: the portal's answer and its signals arrive on the default main context.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

namespace shell::gtk {

// The portal's values of "color-scheme".
enum class ColorScheme { no_preference = 0, prefer_dark = 1, prefer_light = 2 };

// The scheme in a Settings portal value: an unsigned (or signed) integer 0 to 2, inside any
// number of variants (Read answers a variant in a variant); nothing for another type or value.
std::optional<ColorScheme> color_scheme_from_portal(GVariant* value);

class DesktopAppearance {
 public:
  // Starts following the portal on the session bus; without a session bus GTK's own setting
  // stays in force. `changed` runs on the UI thread after each change of GTK's setting (see
  // above). Precondition: GTK is initialised.
  static std::unique_ptr<DesktopAppearance> follow(std::function<void()> changed);
  ~DesktopAppearance();
  DesktopAppearance(const DesktopAppearance&) = delete;
  DesktopAppearance& operator=(const DesktopAppearance&) = delete;

 private:
  DesktopAppearance() = default;
  void apply(ColorScheme scheme);
  static void on_read(GObject* source, GAsyncResult* result, gpointer self);
  static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
  static gboolean on_changed_idle(gpointer self);
  static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer self);

  GDBusConnection* bus_ = nullptr;  // owned reference
  GCancellable* cancel_ = nullptr;  // owned; cancels the pending read when this goes
  guint subscription_ = 0;
  std::optional<ColorScheme> applied_;  // the scheme last given to GTK
  std::function<void()> changed_;
  GtkSettings* settings_ = nullptr;  // GTK's, for the process's life; none before a display
  gulong dark_handler_ = 0;
  gulong theme_handler_ = 0;
  guint changed_source_ = 0;  // the pending run of changed_
};

}  // namespace shell::gtk
