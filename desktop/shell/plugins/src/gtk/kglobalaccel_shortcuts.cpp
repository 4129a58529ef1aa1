// Global shortcuts through KDE's kglobalaccel service, over plain GDBus, as KDE's own programs
// register theirs: each shortcut is an action of our component, made known with doRegister,
// given its default keys (IsDefault) and then its active keys (SetPresent, with the user's own
// choice from the desktop's settings loaded in its place where there is one). The answer of the
// active setShortcut is the keys the action really has: none means another component holds the
// combination.
//
// The presses come as the component object's globalShortcutPressed signal. kglobalaccel reports
// a press once per key-down and not every version reports the release, so each press is handed
// on as a press followed by its release.
#include <fmt/format.h>
#include <gio/gio.h>

#include <cctype>
#include <map>
#include <string>

#include "base/gobject.h"
#include "base/log.h"
#include "shell/plugins/global_shortcut.h"

namespace shell::plugins {

namespace {

constexpr std::string_view kLog = "shell::plugins::global_shortcut";
constexpr const char* kBus = "org.kde.kglobalaccel";
constexpr const char* kPath = "/kglobalaccel";
constexpr const char* kInterface = "org.kde.KGlobalAccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
// Limit for one D-Bus call, in milliseconds; the calls block their thread. A first
// register_shortcut makes up to four in a row (doRegister, setShortcut twice, getComponent), so
// slow answers can add up to about 12 seconds.
constexpr int kCallWaitMs = 3000;

// setShortcut's flags.
constexpr guint32 kIsDefault = 1;
constexpr guint32 kSetPresent = 2;

using base::GErrorPtr;

// The key as Qt's key code, the one kglobalaccel stores; 0 for a key it has none for.
int qt_key(const std::string& key) {
  if (key.size() == 1) {
    // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte can
    // be. Letters become upper case, so "a" gives 'A', 0x41. Other single characters give 0; plus
    // and minus are found by their names in the table below.
    const unsigned char c = static_cast<unsigned char>(key[0]);
    if (std::isalnum(c)) return std::toupper(c);
    return 0;
  }
  if (key.size() >= 2 && key[0] == 'F' && std::isdigit(static_cast<unsigned char>(key[1]))) {
    const int n = std::atoi(key.c_str() + 1);
    // The codes run on from F1 at 0x01000030: "F12" gives 0x01000030 + 12 - 1 = 0x0100003b, while
    // "F0" and "F36" are out of range and give 0. A lone "F" has already been taken as a letter
    // above.
    if (n >= 1 && n <= 35) return 0x01000030 + n - 1;
    return 0;
  }
  static const std::map<std::string, int> named = {
      {"space", 0x20},           {"plus", 0x2b},
      {"minus", 0x2d},           {"Escape", 0x01000000},
      {"Tab", 0x01000001},       {"BackSpace", 0x01000003},
      {"Return", 0x01000004},    {"Insert", 0x01000006},
      {"Delete", 0x01000007},    {"Home", 0x01000010},
      {"End", 0x01000011},       {"Left", 0x01000012},
      {"Up", 0x01000013},        {"Right", 0x01000014},
      {"Down", 0x01000015},      {"Page_Up", 0x01000016},
      {"Page_Down", 0x01000017},
  };
  auto it = named.find(key);
  return it == named.end() ? 0 : it->second;
}

// Qt's modifier bits on the key code.
int qt_keys(const Shortcut& shortcut) {
  int code = qt_key(shortcut.key);
  // An unknown key stays 0 whatever its modifiers, so register_shortcut can test the whole value
  // against 0. For a known key the modifiers are or-ed in above the key code: Control+Shift+A is
  // 0x41 | 0x04000000 | 0x02000000 = 0x06000041.
  if (code == 0) return 0;
  if (shortcut.modifiers & Shortcut::kShift) code |= 0x02000000;
  if (shortcut.modifiers & Shortcut::kControl) code |= 0x04000000;
  if (shortcut.modifiers & Shortcut::kAlt) code |= 0x08000000;
  if (shortcut.modifiers & Shortcut::kSuper) code |= 0x10000000;
  return code;
}

class KGlobalAccelShortcuts final : public GlobalShortcuts {
 public:
  // Takes over the caller's reference to `bus` and sends nothing yet: the component is made known
  // by the first register_shortcut, and the press signal is subscribed at its end.
  KGlobalAccelShortcuts(GDBusConnection* bus, std::string component, std::string friendly_name)
      : bus_(bus), component_(std::move(component)), friendly_(std::move(friendly_name)) {}
  ~KGlobalAccelShortcuts() override {
    // The subscription holds a plain pointer to this object, so it has to go while the connection
    // is still referenced here.
    if (pressed_) g_dbus_connection_signal_unsubscribe(bus_, pressed_);
    g_object_unref(bus_);
  }
  KGlobalAccelShortcuts(const KGlobalAccelShortcuts&) = delete;
  KGlobalAccelShortcuts& operator=(const KGlobalAccelShortcuts&) = delete;

  void set_handler(ShortcutHandler handler) override { handler_ = std::move(handler); }
  // action_id reads the text while a call is being built, so a description has to be set before
  // register_shortcut to be the one KDE is given.
  void set_description(const Shortcut& shortcut, std::string description) override {
    descriptions_[shortcut.to_string()] = std::move(description);
  }

  base::Status<std::string> register_shortcut(const Shortcut& shortcut) override {
    const std::string id = shortcut.to_string();
    if (registered_.count(id) != 0) return base::Err(fmt::format("{} is already registered", id));
    const int keys = qt_keys(shortcut);
    if (keys == 0) return base::Err(fmt::format("{} has no key code in KDE's shortcuts", id));
    GVariant* action = action_id(id);
    // action_id returns a floating reference, which the first g_variant_new would consume. Sinking
    // it keeps the value alive through the three calls below; the unref after them balances it.
    g_variant_ref_sink(action);
    GErrorPtr error;
    bool ok = call("doRegister", g_variant_new("(@as)", action), nullptr, error);
    // Each step runs only if the one before it succeeded, so `error` is left describing the first
    // call that failed. The default keys are sent without reading the answer; the present keys are
    // sent with `active` to collect what was granted.
    if (ok) ok = set_keys(action, keys, kIsDefault, nullptr, error);
    std::vector<int> active;
    if (ok) ok = set_keys(action, keys, kSetPresent, &active, error);
    g_variant_unref(action);
    if (!ok) {
      return base::Err(fmt::format("{} cannot be registered: KDE's global shortcuts answered: {}",
                                   id, base::message_of(error, "no answer")));
    }
    // An empty list and a list of zeros both mean that no key was granted: [0] is refused,
    // [0x06000041] is accepted. The granted keys are not compared with the requested ones, because
    // the user's own choice may differ.
    bool any = false;
    for (int k : active) any = any || k != 0;
    if (!any) return base::Err(fmt::format("{} is held by another program", id));
    // Listening comes after doRegister because the component's object has to exist before its path
    // can be asked for. The shortcut is entered in registered_ last, so a failure here leaves
    // is_registered false.
    if (auto listening = listen(); !listening.ok())
      return base::Err(fmt::format("{} cannot be registered: {}", id, listening.error()));
    registered_.emplace(id, shortcut);
    return base::ok();
  }

  base::Status<std::string> unregister(const Shortcut& shortcut) override {
    const std::string id = shortcut.to_string();
    // The entry goes first, so a press that still arrives is dropped in on_pressed. The answer to
    // setInactive does not change the result: once the entry is erased the method reports success.
    if (registered_.erase(id) == 0) return base::Err(fmt::format("{} is not registered", id));
    GErrorPtr error;
    GVariant* action = action_id(id);
    call("setInactive", g_variant_new("(@as)", action), nullptr, error);
    return base::ok();
  }

  bool is_registered(const Shortcut& shortcut) const override {
    return registered_.count(shortcut.to_string()) != 0;
  }

 private:
  // [component, action, component's name, action's name] (floating).
  GVariant* action_id(const std::string& id) const {
    auto described = descriptions_.find(id);
    const std::string& text = described != descriptions_.end() ? described->second : id;
    const char* parts[] = {component_.c_str(), id.c_str(), friendly_.c_str(), text.c_str()};
    return g_variant_new_strv(parts, 4);
  }

  // One blocking call to kglobalaccel. A floating `parameters` is consumed. On success the answer
  // goes to `out`, which the caller must unref, or is released here when `out` is null; on failure
  // `out` is left untouched and `error` is filled. With NO_AUTO_START a service that is not
  // running makes the call fail instead of being launched.
  bool call(const char* method, GVariant* parameters, GVariant** out, GErrorPtr& error) {
    GVariant* answer = g_dbus_connection_call_sync(
        bus_, kBus, kPath, kInterface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kCallWaitMs, nullptr, error.out());
    if (!answer) return false;
    if (out) {
      *out = answer;
    } else {
      g_variant_unref(answer);
    }
    return true;
  }

  bool set_keys(GVariant* action, int keys, guint32 flags, std::vector<int>* active,
                GErrorPtr& error) {
    // The keys travel as an array, here with one element. g_variant_new consumes the builder, so
    // it needs no clearing, and takes its own reference to the already sunk `action`.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&list, "i", keys);
    GVariant* answer = nullptr;
    if (!call("setShortcut", g_variant_new("(@asaiu)", action, &list, flags), &answer, error))
      return false;
    if (active && g_variant_is_of_type(answer, G_VARIANT_TYPE("(ai)"))) {
      GVariantIter* iter = nullptr;
      g_variant_get(answer, "(ai)", &iter);
      gint32 k = 0;
      while (g_variant_iter_next(iter, "i", &k)) active->push_back(k);
      g_variant_iter_free(iter);
    }
    g_variant_unref(answer);
    return true;
  }

  // Subscribes to the component's presses once it exists (after the first doRegister).
  base::Status<std::string> listen() {
    // A non-zero id means the subscription exists, so later registrations skip the lookup. After a
    // failed getComponent it is still 0 and the next registration tries again.
    if (pressed_) return base::ok();
    GErrorPtr error;
    GVariant* answer = nullptr;
    if (!call("getComponent", g_variant_new("(s)", component_.c_str()), &answer, error)) {
      return base::Err(fmt::format("KDE's global shortcuts have no component for us: {}",
                                   base::message_of(error, "no answer")));
    }
    const char* path = nullptr;
    g_variant_get(answer, "(&o)", &path);
    // `path` points into `answer`, so it has to be copied before the unref.
    component_path_ = path;
    g_variant_unref(answer);
    pressed_ = g_dbus_connection_signal_subscribe(
        bus_, kBus, kComponentInterface, "globalShortcutPressed", component_path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &KGlobalAccelShortcuts::on_pressed, this, nullptr);
    base::log::info(kLog, "KDE's global shortcuts: component {} at {}", component_,
                    component_path_);
    return base::ok();
  }

  static void on_pressed(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer data) {
    auto* self = static_cast<KGlobalAccelShortcuts*>(data);
    // The signal carries component, action name and a timestamp, which is skipped. The type is
    // checked first because g_variant_get requires a matching format; the strings are borrowed
    // from `parameters`.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssx)"))) return;
    const char* component = nullptr;
    const char* id = nullptr;
    g_variant_get(parameters, "(&s&sx)", &component, &id, nullptr);
    if (self->component_ != component) return;
    auto it = self->registered_.find(id);
    if (it == self->registered_.end() || !self->handler_) return;
    // Both are copied because the handler may unregister the shortcut or set another handler
    // during the first call, which would destroy the originals. Nothing of `self` is used from
    // here on.
    const Shortcut shortcut = it->second;
    const ShortcutHandler handler = self->handler_;
    handler(shortcut, ShortcutState::pressed);
    handler(shortcut, ShortcutState::released);
  }

  GDBusConnection* bus_;  // owned
  const std::string component_;
  const std::string friendly_;
  std::string component_path_;
  guint pressed_ = 0;
  ShortcutHandler handler_;
  std::map<std::string, Shortcut> registered_;       // by action name (the shortcut's text)
  std::map<std::string, std::string> descriptions_;  // by action name
};

}  // namespace

bool kglobalaccel_available() {
  GErrorPtr error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) return false;
  // Asks the bus daemon whether the name has an owner, which does not start the service. A failed
  // call leaves `owned` FALSE and so counts as not available.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kBus), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kCallWaitMs,
      nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &owned);
    g_variant_unref(answer);
  }
  return owned;
}

// The reference from g_bus_get_sync passes to the new object, which releases it in its destructor.
// Without a bus the caller still gets an object, one that carries the reason.
std::unique_ptr<GlobalShortcuts> make_kglobalaccel_shortcuts(std::string component,
                                                             std::string friendly_name) {
  GErrorPtr error;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
  if (!bus) {
    return make_unavailable_shortcuts(
        fmt::format("no session bus: {}", base::message_of(error, "unknown")));
  }
  return std::make_unique<KGlobalAccelShortcuts>(bus, std::move(component),
                                                 std::move(friendly_name));
}

}  // namespace shell::plugins
