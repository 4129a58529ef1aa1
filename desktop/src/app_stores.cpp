/*
 * Adapts the plug-in's stores to the KeyValueStore interface by forwarding each call to the shared
 * store, and builds the opener for the sign-in store from that adapter.
 */
#include "app_stores.h"

#include <string>
#include <utility>

namespace app_lib {
namespace {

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
  void remove(std::string_view key) override { store_->remove(key); }
  base::Status<std::string> save() override { return store_->save(); }

 private:
  const std::shared_ptr<shell::plugins::Store> store_;
};

}  // namespace

std::shared_ptr<KeyValueStore> as_key_value_store(std::shared_ptr<shell::plugins::Store> store) {
  return std::make_shared<PluginKeyValueStore>(std::move(store));
}

StoreOpener auth_store(const shell::AppHandle& app) {
  // The handle is captured by value, so the opener may outlive the caller's reference. Whether a
  // Stores is managed is asked at each call, not when the opener is made; without one the file is
  // opened directly in the data folder with the same options.
  return [app]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
    const shell::plugins::StoreOptions options{.secret = true};
    auto opened = [&] {
      if (auto stores = app.try_state<shell::plugins::Stores>()) {
        return stores->open(kAuthStoreFile, options);
      }
      return shell::plugins::open_store(app.paths().data, kAuthStoreFile, options);
    }();
    if (!opened.ok()) return base::Err(std::move(opened).error());
    return as_key_value_store(std::move(opened).value());
  };
}

}  // namespace app_lib
