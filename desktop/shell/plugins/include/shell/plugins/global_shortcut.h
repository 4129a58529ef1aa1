// Global shortcuts: key combinations that reach the program whichever application has the
// keyboard focus, with a Pressed event when the combination goes down and a Released event when
// its key comes up.
//
// A Shortcut is written "CmdOrCtrl+Shift+J": modifiers ("CmdOrCtrl", "CommandOrControl",
// "Ctrl", "Control", "Shift", "Alt", "Option", "Super", "Meta", "Cmd", "Command"; on this system
// "CmdOrCtrl" is Ctrl and "Cmd" the Super key) and one key (a letter, a digit, F1..F24 or a named
// key such as "Space", "Enter", "Escape", "Tab", "Up"), joined by '+', case-insensitive.
//
// Backends: make_keybinder_shortcuts (X11 key grabs through keybinder-3.0; registering fails
// when another program holds the combination), make_portal_shortcuts (the desktop portal's
// GlobalShortcuts interface on the session bus, for Wayland sessions, where X11 grabs cannot
// see the Wayland clients' keys), make_unavailable_shortcuts (every registration fails with
// one reason) and HeadlessShortcuts (tests fire events). make_desktop_shortcuts picks one by
// choose_shortcut_backend.
//
// Threads: the keybinder and portal backends are used on the UI thread only and call the
// handler there. HeadlessShortcuts may be used from any thread; it calls the handler on the
// firing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace shell::plugins {

struct Shortcut {
  enum Modifier : std::uint32_t { kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };
  std::uint32_t modifiers = 0;
  std::string key;  // canonical: "J", "5", "F4", "Space"...

  static base::Result<Shortcut, std::string> parse(std::string_view text);
  Shortcut() = default;
  Shortcut(std::uint32_t mods, std::string k) : modifiers(mods), key(std::move(k)) {}

  // A number derived from modifiers and key: equal shortcuts have equal ids.
  std::uint32_t id() const;
  // GTK's accelerator form: "<Control><Shift>J".
  std::string accelerator() const;
  // "Ctrl+Shift+J".
  std::string to_string() const;
  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && key == o.key; }
  bool operator<(const Shortcut& o) const {
    return modifiers != o.modifiers ? modifiers < o.modifiers : key < o.key;
  }
};

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // One handler for every shortcut; set it before registering.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Grabs the combination. Fails when it is already registered here or held by another program.
  virtual base::Status<std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual base::Status<std::string> unregister(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
};

// Precondition: GTK is initialised and this is the UI thread. On a display that is not X11
// the backend grabs nothing: every registration fails, saying so.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts();

// The display GTK really opened, and the kind of session the user is in. A Wayland session
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) may still give the program an X11 display
// through Xwayland, whose grabs see only the X11 clients.
enum class DisplayKind { none, x11, wayland };
enum class SessionKind { x11, wayland };
enum class ShortcutBackend { none, keybinder, portal };

// The portal in a Wayland session that offers GlobalShortcuts; X11 grabs on an X11 display;
// otherwise none.
ShortcutBackend choose_shortcut_backend(DisplayKind display, SessionKind session,
                                        bool portal_available);
// From WAYLAND_DISPLAY and XDG_SESSION_TYPE.
SessionKind session_kind_from_environment();

// Every registration fails with `reason`.
std::unique_ptr<GlobalShortcuts> make_unavailable_shortcuts(std::string reason);

// The GlobalShortcuts portal (org.freedesktop.portal.Desktop on the session bus). Registering
// creates the portal session on first use (waiting at most a few seconds) and asks the portal to
// bind every registered shortcut; the desktop may ask the user to confirm, so the binding itself
// completes later, and a shortcut the desktop refuses is logged then. Activated and Deactivated
// signals are the presses and releases. Precondition: the UI thread, whose main loop runs.
std::unique_ptr<GlobalShortcuts> make_portal_shortcuts();
// Whether the session bus has a portal offering GlobalShortcuts (asks its "version"; waits at
// most a few seconds).
bool portal_shortcuts_available();

// The backend for the display GTK opened and the user's session (see choose_shortcut_backend);
// logs the choice. Precondition: GTK is initialised and this is the UI thread.
std::unique_ptr<GlobalShortcuts> make_desktop_shortcuts();

class HeadlessShortcuts final : public GlobalShortcuts {
 public:
  void set_handler(ShortcutHandler handler) override;
  base::Status<std::string> register_shortcut(const Shortcut& shortcut) override;
  base::Status<std::string> unregister(const Shortcut& shortcut) override;
  bool is_registered(const Shortcut& shortcut) const override;

  // Test side: another program holds `shortcut`, so registering it fails.
  void take_by_other_program(const Shortcut& shortcut);
  // The user presses or releases a registered shortcut; false when it is not registered.
  bool fire(const Shortcut& shortcut, ShortcutState state);

 private:
  mutable base::Mutex mutex_;
  ShortcutHandler handler_ GUARDED_BY(mutex_);
  std::set<Shortcut> registered_ GUARDED_BY(mutex_);
  std::set<Shortcut> taken_ GUARDED_BY(mutex_);
};

}  // namespace shell::plugins
