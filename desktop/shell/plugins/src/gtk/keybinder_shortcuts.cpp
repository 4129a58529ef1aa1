#include <fmt/format.h>

#include <map>

#include "shell/plugins/global_shortcut.h"

// Xlib defines Status (and None) as macros: name our result type before it is included.
namespace shell::plugins {
using StatusText = base::Status<std::string>;
}

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

namespace shell::plugins {

namespace {

// keybinder reports presses only. The release of a grabbed key is delivered to the grabbing
// client too (the grab stays active until the key comes up), so a filter on the root window
// picks it up and matches it by key code to the shortcut that went down.
class KeybinderShortcuts final : public GlobalShortcuts {
 public:
  KeybinderShortcuts() {
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
    gdk_window_add_filter(gdk_get_default_root_window(), &KeybinderShortcuts::filter, this);
  }
  ~KeybinderShortcuts() override {
    gdk_window_remove_filter(gdk_get_default_root_window(), &KeybinderShortcuts::filter, this);
    for (auto& [accel, entry] : bound_) keybinder_unbind_all(accel.c_str());
  }
  KeybinderShortcuts(const KeybinderShortcuts&) = delete;
  KeybinderShortcuts& operator=(const KeybinderShortcuts&) = delete;

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }

  StatusText register_shortcut(const Shortcut& shortcut) override {
    const std::string accel = shortcut.accelerator();
    if (bound_.count(accel) != 0) {
      return base::Err(fmt::format("{} is already registered", shortcut.to_string()));
    }
    guint keyval = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &keyval, &mods);
    if (keyval == 0)
      return base::Err(fmt::format("{} has no key on this system", shortcut.to_string()));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    KeyCode code = XKeysymToKeycode(display, keyval);
    if (code == 0)
      return base::Err(fmt::format("{} has no key on this keyboard", shortcut.to_string()));
    auto* entry = new Entry{this, shortcut, code, false};
    if (!keybinder_bind_full(accel.c_str(), &KeybinderShortcuts::on_press, entry, nullptr)) {
      delete entry;
      return base::Err(fmt::format("{} is held by another program", shortcut.to_string()));
    }
    bound_.emplace(accel, std::unique_ptr<Entry>(entry));
    return base::ok();
  }

  StatusText unregister(const Shortcut& shortcut) override {
    auto it = bound_.find(shortcut.accelerator());
    if (it == bound_.end())
      return base::Err(fmt::format("{} is not registered", shortcut.to_string()));
    keybinder_unbind_all(it->first.c_str());
    bound_.erase(it);
    return base::ok();
  }

  bool is_registered(const Shortcut& shortcut) const override {
    return bound_.count(shortcut.accelerator()) != 0;
  }

 private:
  struct Entry {
    KeybinderShortcuts* owner;
    Shortcut shortcut;
    KeyCode code;
    bool down;
  };

  static void on_press(const char*, void* data) {
    auto* entry = static_cast<Entry*>(data);
    entry->down = true;
    if (entry->owner->handler_) entry->owner->handler_(entry->shortcut, ShortcutState::pressed);
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<KeybinderShortcuts*>(data);
    auto* event = static_cast<XEvent*>(xevent);
    if (event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    for (auto& [accel, entry] : self->bound_) {
      if (entry->down && entry->code == event->xkey.keycode) {
        entry->down = false;
        if (self->handler_) self->handler_(entry->shortcut, ShortcutState::released);
      }
    }
    return GDK_FILTER_CONTINUE;
  }

  ShortcutHandler handler_;
  std::map<std::string, std::unique_ptr<Entry>> bound_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts() {
  // X11 key grabs need an X11 display: keybinder and the key codes below use its handles.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
    return make_unavailable_shortcuts("the display is not an X11 display (no key grabs)");
  return std::make_unique<KeybinderShortcuts>();
}

}  // namespace shell::plugins
