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
// see the Wayland clients' keys), make_kglobalaccel_shortcuts (KDE's global-shortcut service on
// the session bus, as KDE's own programs use it), make_unavailable_shortcuts (every
// registration fails with one reason) and HeadlessShortcuts (tests fire events).
// make_desktop_shortcuts picks one by choose_shortcut_backend and falls back to the next one
// when the desktop binds nothing through it (see there).
//
// Threads: the keybinder and portal backends are used on the UI thread only and call the
// handler there. HeadlessShortcuts may be used from any thread; it calls the handler on the
// firing thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// What the desktop made of the registered shortcuts. A backend that binds asynchronously (the
// portal: the desktop may ask the user first) is `pending` until the desktop has answered.
struct ShortcutsStatus {
  enum class State { pending, bound, unavailable };
  State state = State::pending;
  // What binds them: "the desktop portal", "KDE's global shortcuts (kglobalaccel)", "X11 key
  // grabs"; empty when nothing does.
  std::string via;
  // unavailable: why no shortcut works on this desktop.
  std::string reason;
  std::vector<Shortcut> bound;
  // Registered shortcuts the desktop did not bind, each with the reason.
  std::map<Shortcut, std::string> refused;
  // Whether each refusal is a combination another program holds.
  std::set<Shortcut> held_elsewhere;
};
using StatusHandler = std::function<void(const ShortcutsStatus& status)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // One handler for every shortcut; set it before registering.
  virtual void set_handler(ShortcutHandler handler) = 0;
  // Grabs the combination. Fails when it is already registered here or held by another program.
  virtual base::Status<std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual base::Status<std::string> unregister(const Shortcut& shortcut) = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // What the shortcut does, in the user's language, for desktops that list the shortcuts of
  // each program; set it before registering. Backends that show no list ignore it.
  virtual void set_description(const Shortcut& shortcut, std::string description) {
    (void)shortcut;
    (void)description;
  }
  // none: the result of register_shortcut is final and nothing binds later.
  virtual std::optional<ShortcutsStatus> status() const { return std::nullopt; }
  // Called on the UI thread whenever status() changes (the desktop answered, or a fallback
  // took over).
  virtual void set_status_handler(StatusHandler handler) { (void)handler; }
};

// Precondition: GTK is initialised and this is the UI thread. On a display that is not X11
// the backend grabs nothing: every registration fails, saying so.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts();

// The display GTK really opened, and the kind of session the user is in. A Wayland session
// (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) may still give the program an X11 display
// through Xwayland, whose grabs see only the X11 clients.
enum class DisplayKind { none, x11, wayland };
enum class SessionKind { x11, wayland };
enum class ShortcutBackend { none, keybinder, portal, kglobalaccel };

// The portal in a Wayland session that offers GlobalShortcuts; there without it, kglobalaccel
// where it runs; X11 grabs on an X11 display; otherwise none.
ShortcutBackend choose_shortcut_backend(DisplayKind display, SessionKind session,
                                        bool portal_available, bool kglobalaccel_running = false);
// From WAYLAND_DISPLAY and XDG_SESSION_TYPE.
SessionKind session_kind_from_environment();

// Every registration fails with `reason`.
std::unique_ptr<GlobalShortcuts> make_unavailable_shortcuts(std::string reason);

// The GlobalShortcuts portal (org.freedesktop.portal.Desktop on the session bus). Registering
// creates the portal session on first use (waiting at most a few seconds) and asks the portal to
// bind every registered shortcut; the desktop may ask the user to confirm, so the binding itself
// completes later, and a shortcut the desktop refuses is logged then. Activated and Deactivated
// signals are the presses and releases. Precondition: the UI thread, whose main loop runs.
// The portal's status() stays pending until the desktop answers BindShortcuts; then it lists
// what the desktop bound (a desktop may answer success and bind nothing).
std::unique_ptr<GlobalShortcuts> make_portal_shortcuts();
// Whether the session bus has a portal offering GlobalShortcuts (asks its "version"; waits at
// most a few seconds). Before that, where the portal has the host registry
// (org.freedesktop.host.portal.Registry), tells it the program's application id, so that the
// desktop knows whose shortcuts they are; an older portal has no registry and a host program
// stays nameless there.
bool portal_shortcuts_available(const std::string& app_id);

// KDE's kglobalaccel (org.kde.kglobalaccel, which KWin serves in a Plasma session): the
// shortcuts are actions of the component `component` ("com.pellix.io") named `friendly_name`
// ("Pellix"), each described as set_description says, with the registered combination as their
// default, so that the user can change them in the desktop's shortcut settings. A combination
// that another component holds is refused. Precondition: the UI thread.
std::unique_ptr<GlobalShortcuts> make_kglobalaccel_shortcuts(std::string component,
                                                             std::string friendly_name);
// Whether kglobalaccel runs on the session bus (it is not started for this: outside Plasma it
// would bind keys that no compositor delivers).
bool kglobalaccel_available();

// The backend for the display GTK opened and the user's session (see choose_shortcut_backend),
// which logs each choice truthfully. In a Wayland session: the portal; where the portal binds
// none of the shortcuts for this program (KDE's portal binds nothing for a program it knows
// no application id of), or there is no portal, kglobalaccel where it runs; then X11 key grabs
// where GDK opened an X11 display (Xwayland); otherwise unavailable, with the reason. A
// fallback registers again every shortcut registered so far, with its description.
// Precondition: GTK is initialised and this is the UI thread.
std::unique_ptr<GlobalShortcuts> make_desktop_shortcuts(const std::string& app_id,
                                                        const std::string& app_name);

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
