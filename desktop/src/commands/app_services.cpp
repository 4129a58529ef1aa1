#include "commands/app_services.h"

#include "app_config.h"
#include "container.h"
#include "shell/plugins/store.h"
#include "utils/api_urls.h"

namespace app_lib {
namespace {

// The store plug-in's shared store as the settings code sees it.
class PluginKeyValueStore final : public KeyValueStore {
 public:
  explicit PluginKeyValueStore(std::shared_ptr<shell::plugins::Store> store)
      : store_(std::move(store)) {}
  std::optional<nlohmann::json> get(std::string_view key) const override {
    return store_->get(key);
  }
  void set(std::string_view key, nlohmann::json value) override {
    store_->set(std::string(key), std::move(value));
  }
  base::Status<std::string> save() override { return store_->save(); }

 private:
  const std::shared_ptr<shell::plugins::Store> store_;
};

}  // namespace

StoreOpener settings_store(const shell::AppHandle& app) {
  return [app]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
    auto stores = app.try_state<shell::plugins::Stores>();
    if (!stores) return base::Err(std::string("the store plug-in is not registered"));
    auto store = stores->open(kSettingsStoreName);
    if (!store.ok()) return base::Err(store.error());
    return std::shared_ptr<KeyValueStore>(std::make_shared<PluginKeyValueStore>(*store));
  };
}

settings::VersionCheckHooks version_check_hooks(const shell::AppHandle& app) {
  settings::VersionCheckHooks hooks;
  hooks.container = [app] { return app.try_state<Container>(); };
  hooks.api_base_url = [] { return utils::get_api_base_url(); };
  hooks.package_version = app.package_info().version;
  hooks.emit = [app](const std::string& event,
                     const nlohmann::json& payload) -> base::Status<std::string> {
    auto emitted = app.emit(event, payload);
    if (!emitted.ok()) return base::Err(emitted.error().to_string());
    return base::ok();
  };
  hooks.windows = window_services(app);
  // The microphone monitor is not part of this build: its hook stays empty and the lock-down
  // logs that step as unavailable.
  return hooks;
}

}  // namespace app_lib
