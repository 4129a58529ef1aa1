/*
 * Carries the desktop portal's colour scheme into GTK's dark-theme property and reports changes of
 * GTK's theme settings to the owner. The initial read and later portal signals are decoded by
 * color_scheme_from_portal and meet in apply, which writes the property. Changes of that property
 * or of the theme name, including those apply causes, reach on_gtk_setting, which queues a single
 * idle run of the owner's callback. The callbacks hold a raw pointer to the object, so the
 * destructor has to detach or cancel them.
 */
#include "desktop_appearance.h"

#include <gtk/gtk.h>

#include <string>

#include "base/gobject.h"
#include "base/log.h"

namespace shell::gtk {

namespace {

constexpr const char* kLog = "shell::appearance";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
// The notify signal connected in follow spells this property name out again, so the two must
// change together.
constexpr const char* kPreferDark = "gtk-application-prefer-dark-theme";

const char* scheme_name(ColorScheme scheme) {
  switch (scheme) {
    case ColorScheme::prefer_dark:
      return "dark";
    case ColorScheme::prefer_light:
      return "light";
    case ColorScheme::no_preference:
      break;
  }
  return "no preference (GTK's own setting)";
}

}  // namespace

std::optional<ColorScheme> color_scheme_from_portal(GVariant* value) {
  // The caller keeps its reference; this extra one lets the loop drop each layer as it goes. A
  // uint32 1 inside two variants takes two passes and gives prefer_dark.
  base::GVariantPtr held(value != nullptr ? g_variant_ref(value) : nullptr);
  while (held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT)) {
    held.reset(g_variant_get_variant(held.get()));
  }
  if (!held) return std::nullopt;
  // Stays -1 for any other type, so the range check rejects it too. 64 bits hold every uint32 and
  // int32 without wrapping; 3 gives nothing.
  gint64 number = -1;
  if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32)) {
    number = g_variant_get_uint32(held.get());
  } else if (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_INT32)) {
    number = g_variant_get_int32(held.get());
  }
  if (number < 0 || number > 2) return std::nullopt;
  return static_cast<ColorScheme>(number);
}

std::unique_ptr<DesktopAppearance> DesktopAppearance::follow(std::function<void()> changed) {
  // The callbacks are given this heap address, which stays valid when the unique_ptr moves to the
  // caller. The constructor is private, which rules out make_unique.
  std::unique_ptr<DesktopAppearance> appearance(new DesktopAppearance());
  appearance->changed_ = std::move(changed);
  // The engine takes a dark theme name for a dark preference as well.
  appearance->settings_ = gtk_settings_get_default();
  // Connected before the bus is tried, so theme changes are reported even without a session bus.
  // With no settings object the handler ids stay 0, which the destructor reads as not connected.
  if (appearance->settings_ != nullptr) {
    appearance->dark_handler_ =
        g_signal_connect(appearance->settings_, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(&DesktopAppearance::on_gtk_setting), appearance.get());
    appearance->theme_handler_ =
        g_signal_connect(appearance->settings_, "notify::gtk-theme-name",
                         G_CALLBACK(&DesktopAppearance::on_gtk_setting), appearance.get());
  }
  base::GErrorPtr error;
  appearance->bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (appearance->bus_ == nullptr) {
    base::log::info(kLog, "no session bus ({}): the colour scheme follows GTK's own setting",
                    base::message_of(error));
    return appearance;
  }
  // Subscribed before the read, so that no change between the two is missed; a signal and the
  // read's answer come from the one portal connection in the order it sent them.
  appearance->subscription_ = g_dbus_connection_signal_subscribe(
      appearance->bus_, kPortalName, kSettings, "SettingChanged", kPortalPath, kNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, &DesktopAppearance::on_setting_changed, appearance.get(), nullptr);
  appearance->cancel_ = g_cancellable_new();
  // Asynchronous: the answer comes in a later turn of the loop. Demanding the reply type "(v)"
  // turns any other shape into an error, so on_read can take child 0 unchecked.
  g_dbus_connection_call(appearance->bus_, kPortalName, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, -1, appearance->cancel_,
                         &DesktopAppearance::on_read, appearance.get());
  return appearance;
}

DesktopAppearance::~DesktopAppearance() {
  if (dark_handler_ != 0) g_signal_handler_disconnect(settings_, dark_handler_);
  if (theme_handler_ != 0) g_signal_handler_disconnect(settings_, theme_handler_);
  if (changed_source_ != 0) g_source_remove(changed_source_);
  // A cancelled call still completes later, with on_read receiving a pointer to a destroyed
  // object; the cancelled error is what tells it not to touch that pointer.
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  // Needs the connection, so it comes before the reference to the bus is released.
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (bus_ != nullptr) g_object_unref(bus_);
}

void DesktopAppearance::on_gtk_setting(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<DesktopAppearance*>(data);
  // Once for the changes of one turn of the loop; after the web views' own handlers.
  if (self->changed_source_ == 0) {
    // The stored id marks a run as pending: a theme name and a dark preference changed in the same
    // turn lead to one call.
    self->changed_source_ = g_idle_add(&DesktopAppearance::on_changed_idle, self);
  }
}

gboolean DesktopAppearance::on_changed_idle(gpointer data) {
  auto* self = static_cast<DesktopAppearance*>(data);
  // Cleared before the callback, so that a setting changed inside it can queue another run, and
  // the destructor does not remove a source that is already finishing.
  self->changed_source_ = 0;
  if (self->changed_) self->changed_();
  return G_SOURCE_REMOVE;
}

void DesktopAppearance::on_read(GObject* source, GAsyncResult* result, gpointer data) {
  base::GErrorPtr error;
  base::GVariantPtr reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  // Cancelled: the object is gone.
  if (!reply && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<DesktopAppearance*>(data);
  // A failed read is not final: the subscription stays, and a later signal can still bring a
  // scheme.
  if (!reply) {
    base::log::info(kLog,
                    "no colour scheme from the Settings portal ({}): following GTK's own setting",
                    base::message_of(error));
    return;
  }
  base::GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
  auto scheme = color_scheme_from_portal(value.get());
  if (!scheme) {
    base::log::warn(kLog, "the Settings portal's {} is not a colour scheme: {}", kKey,
                    base::GCharPtr(g_variant_print(value.get(), TRUE)).get());
    return;
  }
  self->apply(*scheme);
}

void DesktopAppearance::on_setting_changed(GDBusConnection*, const gchar*, const gchar*,
                                           const gchar*, const gchar*, GVariant* parameters,
                                           gpointer data) {
  // g_variant_get requires a value that matches its format string, so the type is checked first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  GVariant* raw = nullptr;
  // "&s" borrows the strings from parameters, while "v" returns a new reference that value takes
  // over.
  g_variant_get(parameters, "(&s&sv)", &space, &key, &raw);
  base::GVariantPtr value(raw);
  // The subscription filters on the namespace alone, so its other keys arrive here as well.
  if (std::string(space) != kNamespace || std::string(key) != kKey) return;
  auto scheme = color_scheme_from_portal(value.get());
  if (!scheme) return;
  static_cast<DesktopAppearance*>(data)->apply(*scheme);
}

void DesktopAppearance::apply(ColorScheme scheme) {
  // Skips repeats, such as a read that confirms what a signal already brought. While applied_ is
  // empty nothing matches, so the first scheme goes through even if it is no_preference.
  if (applied_ == scheme) return;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  switch (scheme) {
    case ColorScheme::prefer_dark:
      g_object_set(settings, kPreferDark, TRUE, nullptr);
      break;
    case ColorScheme::prefer_light:
      g_object_set(settings, kPreferDark, FALSE, nullptr);
      break;
    case ColorScheme::no_preference:
      // Back to the value of the session (settings.ini, XSETTINGS) rather than ours.
      gtk_settings_reset_property(settings, kPreferDark);
      break;
  }
  // Recorded only once GTK has the value: after the early return for missing settings, the same
  // scheme can be tried again.
  applied_ = scheme;
  base::log::info(kLog, "colour scheme from the Settings portal: {}", scheme_name(scheme));
}

}  // namespace shell::gtk
