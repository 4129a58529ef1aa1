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
// when another program holds the combination) and HeadlessShortcuts (tests fire events).
//
// Threads: the keybinder backend is used on the UI thread only and calls the handler there.
// HeadlessShortcuts may be used from any thread; it calls the handler on the firing thread.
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

// Precondition: GTK is initialised on an X11 display and this is the UI thread.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts();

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
