// The global-shortcut backend for the display GTK opened and the user's session.
#include <gdk/gdk.h>

#include "base/log.h"
#include "shell/plugins/global_shortcut.h"

// Xlib defines Status (and None) as macros: after every use of our own names.
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace shell::plugins {

namespace {

constexpr std::string_view kLog = "shell::plugins::global_shortcut";

DisplayKind display_kind() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return DisplayKind::none;
  if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
  return DisplayKind::none;
}

}  // namespace

std::unique_ptr<GlobalShortcuts> make_desktop_shortcuts() {
  const DisplayKind display = display_kind();
  const SessionKind session = session_kind_from_environment();
  const bool portal = session == SessionKind::wayland && portal_shortcuts_available();
  switch (choose_shortcut_backend(display, session, portal)) {
    case ShortcutBackend::portal:
      base::log::info(kLog, "global shortcuts through the desktop portal (Wayland session)");
      return make_portal_shortcuts();
    case ShortcutBackend::keybinder:
      if (session == SessionKind::wayland) {
        base::log::warn(kLog,
                        "global shortcuts through X11 key grabs: the desktop portal has no "
                        "GlobalShortcuts, so keys typed in Wayland applications are not seen");
      } else {
        base::log::info(kLog, "global shortcuts through X11 key grabs");
      }
      return make_keybinder_shortcuts();
    case ShortcutBackend::none:
      break;
  }
  return make_unavailable_shortcuts(
      display == DisplayKind::wayland
          ? "this Wayland desktop has no desktop portal with GlobalShortcuts"
          : "no display for global shortcuts");
}

}  // namespace shell::plugins
