#include "commands/autostart.h"

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"
#include "commands/settings.h"
#include "shell/plugins/autostart.h"

namespace app_lib {

namespace commands::window {
namespace {

constexpr const char* kTarget = "app_lib::commands::window";
constexpr const char* kAutostartKey = "autostart_enabled";

base::Result<std::shared_ptr<shell::plugins::Autostart>, std::string> entry(const shell::AppHandle& app) {
  auto autostart = app.try_state<shell::plugins::Autostart>();
  if (!autostart) return base::Err(std::string("the autostart plug-in is not installed"));
  return autostart;
}

}  // namespace

void save_autostart_preference(const StoreOpener& open, bool enabled) {
  auto store = open();
  if (!store.ok()) {
    base::log::error(kTarget, "Failed to open settings store to save autostart preference");
    return;
  }
  (*store)->set(kAutostartKey, enabled);
  (void)(*store)->save();
  base::log::info(kTarget, "Saved autostart preference: {}", enabled);
}

std::optional<bool> read_autostart_preference(const StoreOpener& open) {
  return settings::read_autostart_enabled(open);
}

void verify_autostart(const shell::AppHandle& app) {
  if (read_autostart_preference(settings_store(app)) != true) return;
  auto autostart = entry(app);
  if (!autostart.ok()) {
    base::log::error(kTarget, "Failed to verify autostart: {}", autostart.error());
    return;
  }
  auto present = (*autostart)->is_enabled();
  if (!present.ok()) {
    base::log::error(kTarget, "Failed to check auto start status: {}", present.error());
    return;
  }
  if (*present) return;
  base::log::info(kTarget, "Autostart preference is on but the entry is missing - enabling it again");
  if (auto enabled = (*autostart)->enable(); !enabled.ok()) {
    base::log::error(kTarget, "Failed to enable auto start: {}", enabled.error());
  }
}

}  // namespace commands::window

void register_autostart_commands(Dispatcher& d) {
  namespace w = commands::window;
  d.add("is_auto_start_enabled", [](const CommandCall& c) -> CommandResult {
    auto autostart = w::entry(c.app);
    if (!autostart.ok()) return base::Err("Failed to check auto start status: " + autostart.error());
    auto enabled = (*autostart)->is_enabled();
    if (!enabled.ok()) return base::Err("Failed to check auto start status: " + enabled.error());
    base::log::info(w::kTarget, "Auto start status: {}", *enabled);
    return nlohmann::json(*enabled);
  });
  const auto change = [](bool on) {
    return [on](const CommandCall& c) -> CommandResult {
      const std::string failure = on ? "Failed to enable auto start: " : "Failed to disable auto start: ";
      auto autostart = w::entry(c.app);
      if (!autostart.ok()) return base::Err(failure + autostart.error());
      auto done = on ? (*autostart)->enable() : (*autostart)->disable();
      if (!done.ok()) return base::Err(failure + done.error());
      w::save_autostart_preference(settings_store(c.app), on);
      return nlohmann::json(nullptr);
    };
  };
  d.add("enable_auto_start", change(true));
  d.add("disable_auto_start", change(false));
}

}  // namespace app_lib
