/*
 * Builds callbacks through which command code reaches application state. Each lambda holds its own
 * copy of the handle, so it can run after the function that built it has returned.
 */
#include "commands/app_services.h"

#include "app_config.h"
#include "app_stores.h"
#include "container.h"
#include "services/mic_monitor_service.h"
#include "shell/plugins/store.h"
#include "utils/api_urls.h"

namespace app_lib {

StoreOpener settings_store(const shell::AppHandle& app) {
  return [app]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
    auto stores = app.try_state<shell::plugins::Stores>();
    // An unregistered plug-in shows up as an error when the opener is called, not when it is
    // built.
    if (!stores) return base::Err(std::string("the store plug-in is not registered"));
    auto store = stores->open(kSettingsStoreName);
    if (!store.ok()) return base::Err(store.error());
    return as_key_value_store(std::move(store).value());
  };
}

settings::VersionCheckHooks version_check_hooks(const shell::AppHandle& app) {
  settings::VersionCheckHooks hooks;
  hooks.container = [app] { return app.try_state<Container>(); };
  hooks.api_base_url = [app] {
    auto container = app.try_state<Container>();
    // With no container the hook gives an empty string, not an error.
    return container ? container->api_urls->api() : std::string();
  };
  // Read once, here; the container and the URL are looked up on each call.
  hooks.package_version = app.package_info().version;
  hooks.emit = [app](const std::string& event,
                     const nlohmann::json& payload) -> base::Status<std::string> {
    auto emitted = app.emit(event, payload);
    if (!emitted.ok()) return base::Err(emitted.error().to_string());
    return base::ok();
  };
  hooks.windows = window_services(app);
  hooks.stop_monitoring_in_place = [](MicMonitorService& monitor) {
    return monitor.stop_quietly();
  };
  return hooks;
}

}  // namespace app_lib
