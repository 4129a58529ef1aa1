// The global-shortcut backend for the display GTK opened and the user's session, with the
// fallbacks of a Wayland session: portal, then kglobalaccel, then X11 key grabs.
#include <fmt/format.h>
#include <gdk/gdk.h>

#include <vector>

#include "base/log.h"
#include "shell/plugins/global_shortcut.h"

// Xlib defines Status (and None) as macros: after every use of our own names.
namespace shell::plugins {
using StatusText = base::Status<std::string>;
}

#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

namespace shell::plugins {

namespace {

constexpr std::string_view kLog = "shell::plugins::global_shortcut";
constexpr const char* kViaKGlobalAccel = "KDE's global shortcuts (kglobalaccel)";
constexpr const char* kViaX11 = "X11 key grabs";

// Tells what GDK connected to, not what the session is: under Xwayland this is x11 inside a
// Wayland session.
DisplayKind display_kind() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return DisplayKind::none;
  if (GDK_IS_X11_DISPLAY(display)) return DisplayKind::x11;
  if (GDK_IS_WAYLAND_DISPLAY(display)) return DisplayKind::wayland;
  return DisplayKind::none;
}

// A refusal carries only text, so the cause is recognized by this phrase. A backend that words it
// differently is counted as having failed for another reason.
bool held_elsewhere(const std::string& reason) {
  return reason.find("is held by another program") != std::string::npos;
}

// One backend at a time; the portal's answer may hand over to the next one.
class DesktopShortcuts final : public GlobalShortcuts {
 public:
  DesktopShortcuts(DisplayKind display, SessionKind session, std::string app_id,
                   std::string app_name)
      : display_(display),
        session_(session),
        app_id_(std::move(app_id)),
        app_name_(std::move(app_name)) {}
  ~DesktopShortcuts() override {
    // The pending idle call holds a bare pointer to this object and must not run after it is gone.
    if (fallback_source_) g_source_remove(fallback_source_);
  }
  // Callbacks capture this object's address, so it must not be copied.
  DesktopShortcuts(const DesktopShortcuts&) = delete;
  DesktopShortcuts& operator=(const DesktopShortcuts&) = delete;

  // Must come before any other call: until then current_ is null, and the methods below use it
  // unchecked.
  void start(ShortcutBackend first, const std::string& unavailable_reason) {
    use(first, unavailable_reason);
  }

  void set_handler(ShortcutHandler handler) override {
    // Kept as well as passed on, because use() has to hand it to a backend that takes over later.
    handler_ = std::move(handler);
    current_->set_handler(handler_);
  }
  void set_description(const Shortcut& shortcut, std::string description) override {
    descriptions_[shortcut] = description;
    current_->set_description(shortcut, std::move(description));
  }

  StatusText register_shortcut(const Shortcut& shortcut) override {
    for (const Shortcut& s : order_)
      if (s == shortcut)
        return base::Err(fmt::format("{} is already registered", shortcut.to_string()));
    // Recorded before the attempt, so that a fallback during this very call registers this
    // shortcut too.
    order_.push_back(shortcut);
    StatusText registered = current_->register_shortcut(shortcut);
    if (!registered.ok() && kind_ == ShortcutBackend::portal) {
      // The portal could not even take the request: the next backend, now.
      fall_back(registered.error());
      // fall_back has just tried this shortcut with the next backend, and its outcome is in
      // status_.
      return result_of(shortcut);
    }
    note(shortcut, registered);
    return registered;
  }

  StatusText unregister(const Shortcut& shortcut) override {
    // Without this a later fallback would register the shortcut again.
    std::erase(order_, shortcut);
    status_.refused.erase(shortcut);
    std::erase(status_.bound, shortcut);
    return current_->unregister(shortcut);
  }

  bool is_registered(const Shortcut& shortcut) const override {
    return current_->is_registered(shortcut);
  }

  std::optional<ShortcutsStatus> status() const override { return status_; }
  void set_status_handler(StatusHandler handler) override { status_handler_ = std::move(handler); }

 private:
  // Makes `kind` the current backend and starts its status afresh. The handler and descriptions
  // are handed over here, before fall_back registers anything with it.
  void use(ShortcutBackend kind, const std::string& unavailable_reason) {
    kind_ = kind;
    status_ = ShortcutsStatus{};
    switch (kind) {
      case ShortcutBackend::portal:
        base::log::info(kLog, "global shortcuts through the desktop portal (Wayland session)");
        current_ = make_portal_shortcuts();
        // The portal reports its outcome later through this callback; the other backends' answers
        // go into status_ through note().
        current_->set_status_handler([this](const ShortcutsStatus& s) { on_portal_status(s); });
        break;
      case ShortcutBackend::kglobalaccel:
        base::log::info(kLog, "global shortcuts through {}", kViaKGlobalAccel);
        current_ = make_kglobalaccel_shortcuts(app_id_, app_name_);
        status_.via = kViaKGlobalAccel;
        break;
      case ShortcutBackend::keybinder:
        if (session_ == SessionKind::wayland) {
          base::log::warn(kLog,
                          "global shortcuts through X11 key grabs: keys typed in Wayland "
                          "applications are not seen");
        } else {
          base::log::info(kLog, "global shortcuts through X11 key grabs");
        }
        current_ = make_keybinder_shortcuts();
        status_.via = kViaX11;
        break;
      case ShortcutBackend::none:
        base::log::warn(kLog, "no global shortcuts: {}", unavailable_reason);
        current_ = make_unavailable_shortcuts(unavailable_reason);
        // Set at once, because with this backend no registration will succeed.
        status_.state = ShortcutsStatus::State::unavailable;
        status_.reason = unavailable_reason;
        break;
    }
    if (handler_) current_->set_handler(handler_);
    for (const auto& [shortcut, text] : descriptions_) current_->set_description(shortcut, text);
  }

  // A synchronous backend's answer for `shortcut`.
  void note(const Shortcut& shortcut, const StatusText& registered) {
    if (kind_ == ShortcutBackend::portal) {
      // The portal keeps its own account of what is bound, so its status is taken over whole
      // instead of being built up here.
      status_ = current_->status().value_or(ShortcutsStatus{});
      return;
    }
    if (registered.ok()) {
      status_.bound.push_back(shortcut);
    } else {
      status_.refused[shortcut] = registered.error();
      if (held_elsewhere(registered.error())) status_.held_elsewhere.insert(shortcut);
    }
    // One bound shortcut is enough for the state "bound"; those refused remain listed in
    // status_.refused.
    if (!status_.bound.empty()) {
      status_.state = ShortcutsStatus::State::bound;
      status_.reason.clear();
    } else if (kind_ != ShortcutBackend::none) {
      status_.state = ShortcutsStatus::State::unavailable;
      // If both of two refusals are keys held elsewhere, the sizes are 2 and 2 and the general
      // text is used. If only one is, 1 differs from 2 and the first refusal in map order gives
      // the reason. The map cannot be empty here, as a refusal was just added.
      status_.reason = status_.held_elsewhere.size() == status_.refused.size()
                           ? "other programs hold the shortcuts' key combinations"
                           : status_.refused.begin()->second;
    }
  }

  // Whatever is not listed as refused counts as registered, so this is meaningful only after
  // note() has run for the shortcut.
  StatusText result_of(const Shortcut& shortcut) const {
    auto refused = status_.refused.find(shortcut);
    if (refused != status_.refused.end()) return base::Err(refused->second);
    return base::ok();
  }

  void on_portal_status(const ShortcutsStatus& status) {
    if (status.state != ShortcutsStatus::State::unavailable) {
      status_ = status;
      if (status_handler_) status_handler_(status_);
      return;
    }
    // Not from inside the portal's own signal handler: it goes with the fallback.
    fallback_reason_ = status.reason;
    // One idle call is enough: further reports before it runs only replace the reason.
    if (!fallback_source_) fallback_source_ = g_idle_add(&DesktopShortcuts::on_fallback, this);
  }

  static gboolean on_fallback(gpointer data) {
    auto* self = static_cast<DesktopShortcuts*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id is cleared for the destructor not to
    // remove it a second time.
    self->fallback_source_ = 0;
    self->fall_back(self->fallback_reason_);
    // Callers of register_shortcut had their answer long before this switch, so only the status
    // handler can tell them the new outcome.
    if (self->status_handler_) self->status_handler_(self->status_);
    return G_SOURCE_REMOVE;
  }

  // The portal binds nothing for us: kglobalaccel, X11 grabs or nothing, with every shortcut
  // registered so far.
  void fall_back(const std::string& portal_failure) {
    base::log::warn(kLog, "global shortcuts: {}", portal_failure);
    // The portal backend goes first, so that two backends never exist at the same time.
    current_.reset();
    ShortcutBackend next = ShortcutBackend::none;
    // The same preference as in choose_shortcut_backend, but without the portal, which has just
    // failed.
    if (kglobalaccel_available()) {
      next = ShortcutBackend::kglobalaccel;
    } else if (display_ == DisplayKind::x11) {
      next = ShortcutBackend::keybinder;
    }
    // The text is used only if `next` is still none.
    use(next, fmt::format("{}, and there is neither KDE's global-shortcut service nor an X11 "
                          "display for key grabs",
                          portal_failure));
    // Registers in the order first asked for; note() builds the new status from each answer.
    for (const Shortcut& shortcut : order_) note(shortcut, current_->register_shortcut(shortcut));
  }

  const DisplayKind display_;
  const SessionKind session_;
  const std::string app_id_;
  const std::string app_name_;
  // Changes together with current_, in use().
  ShortcutBackend kind_ = ShortcutBackend::none;
  std::unique_ptr<GlobalShortcuts> current_;
  ShortcutHandler handler_;
  StatusHandler status_handler_;
  std::map<Shortcut, std::string> descriptions_;
  // Shortcuts asked for and not unregistered since, refused ones included; fall_back registers
  // them again from here.
  std::vector<Shortcut> order_;
  ShortcutsStatus status_;
  std::string fallback_reason_;
  // Zero while no fallback is scheduled.
  guint fallback_source_ = 0;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_desktop_shortcuts(const std::string& app_id,
                                                        const std::string& app_name) {
  const DisplayKind display = display_kind();
  const SessionKind session = session_kind_from_environment();
  const bool portal = session == SessionKind::wayland && portal_shortcuts_available(app_id);
  // kglobalaccel is looked for only when the portal is absent; if the portal fails later,
  // fall_back looks again.
  const bool kglobalaccel = session == SessionKind::wayland && !portal && kglobalaccel_available();
  // The reason is shown only if no backend can be chosen.
  std::string reason = "no display for global shortcuts";
  if (display == DisplayKind::wayland) {
    reason =
        "this Wayland desktop offers programs no global shortcuts: it has no desktop portal "
        "with GlobalShortcuts, no KDE global-shortcut service, and no X11 display for key grabs";
  }
  auto shortcuts = std::make_unique<DesktopShortcuts>(display, session, app_id, app_name);
  shortcuts->start(choose_shortcut_backend(display, session, portal, kglobalaccel), reason);
  return shortcuts;
}

}  // namespace shell::plugins
