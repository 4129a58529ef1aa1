/*
 * Turns shortcut text such as "Ctrl+Shift+a" into a modifier mask and one canonical key, from
 * which the id, the GTK accelerator and the display text are derived. It also picks the backend
 * that suits the display, the session and the services found. Two backends that need no desktop
 * are here as well: one refuses each registration with a fixed reason, the other keeps its
 * registrations in memory under a mutex and fires them on request.
 */
#include "shell/plugins/global_shortcut.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace shell::plugins {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so bytes above 127 must go through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Named keys: accepted spellings (lower case) to the canonical name, which is also GTK's key name.
const std::pair<const char*, const char*> kNamedKeys[] = {
    {"space", "space"},         {"enter", "Return"},  {"return", "Return"},
    {"escape", "Escape"},       {"esc", "Escape"},    {"tab", "Tab"},
    {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"},
    {"home", "Home"},           {"end", "End"},       {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"},  {"up", "Up"},         {"down", "Down"},
    {"left", "Left"},           {"right", "Right"},   {"plus", "plus"},
    {"minus", "minus"},
};

}  // namespace

// The last part is the key and those before it are modifiers, in any order and any letter case.
// "shift+CTRL+a" gives kControl and kShift with key "A"; a repeated modifier changes nothing.
base::Result<Shortcut, std::string> Shortcut::parse(std::string_view text) {
  Shortcut s;
  std::vector<std::string> parts;
  size_t start = 0;
  // The "<=" allows one more round when the text ends in '+': "Ctrl+" gives {"Ctrl", ""}, and the
  // empty last part is reported as a missing key. The plus key therefore has to be written as
  // "plus".
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    parts.emplace_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) {
    return base::Err(fmt::format("invalid shortcut \"{}\": no key", text));
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string m = lower(parts[i]);
    // "CmdOrCtrl" means Control here, while "Cmd" alone means Super.
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control") {
      s.modifiers |= kControl;
    } else if (m == "shift") {
      s.modifiers |= kShift;
    } else if (m == "alt" || m == "option") {
      s.modifiers |= kAlt;
    } else if (m == "super" || m == "meta" || m == "cmd" || m == "command") {
      s.modifiers |= kSuper;
    } else {
      return base::Err(
          fmt::format("invalid shortcut \"{}\": unknown modifier \"{}\"", text, parts[i]));
    }
  }
  const std::string key = lower(parts.back());
  // Letters are stored in upper case, so "a" and "A" are the same shortcut; Shift has to be named
  // to count.
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    s.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
    return s;
  }
  if (key.size() >= 2 && key[0] == 'f' &&
      key.find_first_not_of("0123456789", 1) == std::string::npos) {
    int n = std::stoi(key.substr(1));
    // The number is printed anew, so "f05" becomes "F5". "f25" falls through to the unknown-key
    // error.
    if (n >= 1 && n <= 24) {
      s.key = fmt::format("F{}", n);
      return s;
    }
  }
  for (const auto& [name, canonical] : kNamedKeys) {
    if (key == name) {
      s.key = canonical;
      return s;
    }
  }
  return base::Err(fmt::format("invalid shortcut \"{}\": unknown key \"{}\"", text, parts.back()));
}

// Depends only on the modifiers and the key, so equal shortcuts get equal ids in every run.
// Different shortcuts may in principle share one, as the hash has 32 bits.
std::uint32_t Shortcut::id() const {
  // FNV-1a over the modifiers and the key.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  // Taking the bytes by shifting, lowest first, gives the same id on machines of either byte
  // order.
  for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(modifiers >> (8 * i)));
  for (char c : key) mix(static_cast<std::uint8_t>(c));
  return h;
}

// The modifiers come out in a fixed order, so "Shift+Ctrl+a" and "Ctrl+Shift+a" both give
// "<Control><Shift>A".
std::string Shortcut::accelerator() const {
  std::string out;
  if (modifiers & kControl) out += "<Control>";
  if (modifiers & kShift) out += "<Shift>";
  if (modifiers & kAlt) out += "<Alt>";
  if (modifiers & kSuper) out += "<Super>";
  return out + key;
}

// Text for messages. It shows the canonical key, so "ctrl+esc" reads "Ctrl+Escape".
std::string Shortcut::to_string() const {
  std::string out;
  if (modifiers & kControl) out += "Ctrl+";
  if (modifiers & kShift) out += "Shift+";
  if (modifiers & kAlt) out += "Alt+";
  if (modifiers & kSuper) out += "Super+";
  return out + key;
}

// The order of the tests is the order of preference. A Wayland session may still have an X11
// display through Xwayland; the portal and kglobalaccel come first there because X11 grabs miss
// keys typed in Wayland windows. In an X11 session neither is considered.
ShortcutBackend choose_shortcut_backend(DisplayKind display, SessionKind session,
                                        bool portal_available, bool kglobalaccel_running) {
  if (display == DisplayKind::none) return ShortcutBackend::none;
  if (session == SessionKind::wayland && portal_available) return ShortcutBackend::portal;
  if (session == SessionKind::wayland && kglobalaccel_running) return ShortcutBackend::kglobalaccel;
  if (display == DisplayKind::x11) return ShortcutBackend::keybinder;
  return ShortcutBackend::none;
}

SessionKind session_kind_from_environment() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  // Either sign is enough, and an empty WAYLAND_DISPLAY counts as unset. With neither, the answer
  // is x11 even if there is no display at all, which DisplayKind covers.
  if ((wayland && *wayland) || (type && std::strcmp(type, "wayland") == 0))
    return SessionKind::wayland;
  return SessionKind::x11;
}

namespace {

// Stands in where no backend works, so callers need no null check and get the reason from each
// attempt to register.
class UnavailableShortcuts final : public GlobalShortcuts {
 public:
  explicit UnavailableShortcuts(std::string reason) : reason_(std::move(reason)) {}
  void set_handler(ShortcutHandler) override {}
  base::Status<std::string> register_shortcut(const Shortcut& shortcut) override {
    return base::Err(fmt::format("{} cannot be registered: {}", shortcut.to_string(), reason_));
  }
  base::Status<std::string> unregister(const Shortcut& shortcut) override {
    return base::Err(fmt::format("{} is not registered", shortcut.to_string()));
  }
  bool is_registered(const Shortcut&) const override { return false; }

 private:
  const std::string reason_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_unavailable_shortcuts(std::string reason) {
  return std::make_unique<UnavailableShortcuts>(std::move(reason));
}

void HeadlessShortcuts::set_handler(ShortcutHandler handler) {
  base::MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

// A shortcut already registered here is reported as such even if it has since been marked as
// taken.
base::Status<std::string> HeadlessShortcuts::register_shortcut(const Shortcut& shortcut) {
  base::MutexLock lock(mutex_);
  if (registered_.count(shortcut) != 0) {
    return base::Err(fmt::format("{} is already registered", shortcut.to_string()));
  }
  if (taken_.count(shortcut) != 0) {
    // held_elsewhere() in desktop_shortcuts.cpp looks for this same phrase in a backend's error.
    return base::Err(fmt::format("{} is held by another program", shortcut.to_string()));
  }
  registered_.insert(shortcut);
  return base::ok();
}

base::Status<std::string> HeadlessShortcuts::unregister(const Shortcut& shortcut) {
  base::MutexLock lock(mutex_);
  if (registered_.erase(shortcut) == 0) {
    return base::Err(fmt::format("{} is not registered", shortcut.to_string()));
  }
  return base::ok();
}

bool HeadlessShortcuts::is_registered(const Shortcut& shortcut) const {
  base::MutexLock lock(mutex_);
  return registered_.count(shortcut) != 0;
}

// Affects later registrations only; a shortcut already registered stays registered and still
// fires.
void HeadlessShortcuts::take_by_other_program(const Shortcut& shortcut) {
  base::MutexLock lock(mutex_);
  taken_.insert(shortcut);
}

// False means the shortcut is not registered; true is returned even when no handler is set.
bool HeadlessShortcuts::fire(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    base::MutexLock lock(mutex_);
    if (registered_.count(shortcut) == 0) return false;
    // The handler is copied under the lock and called after its release, so it may itself register
    // or unregister shortcuts without a deadlock.
    handler = handler_;
  }
  if (handler) handler(shortcut, state);
  return true;
}

}  // namespace shell::plugins
