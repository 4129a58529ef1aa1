/*
 * Keeps JSON values in a map, with a second JSON object holding the snapshot of the last good
 * save, all guarded by one mutex. Reads answer copies, so a caller can use them after the lock is
 * gone. The two openers wrap a given store or a fixed error as a `StoreOpener`.
 */
#include "key_value_store.h"

namespace app_lib {

std::optional<nlohmann::json> MemoryKeyValueStore::get(std::string_view key) const {
  base::MutexLock lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemoryKeyValueStore::set(std::string_view key, nlohmann::json value) {
  base::MutexLock lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
}

void MemoryKeyValueStore::remove(std::string_view key) {
  base::MutexLock lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

base::Status<std::string> MemoryKeyValueStore::save() {
  base::MutexLock lock(mutex_);
  // A set error leaves the earlier snapshot untouched, and it lasts until `fail_saves` is given an
  // empty optional.
  if (save_error_) return base::Err(*save_error_);
  saved_ = nlohmann::json(values_);
  return base::ok();
}

void MemoryKeyValueStore::fail_saves(std::optional<std::string> error) {
  base::MutexLock lock(mutex_);
  save_error_ = std::move(error);
}

nlohmann::json MemoryKeyValueStore::saved() const {
  base::MutexLock lock(mutex_);
  return saved_;
}

nlohmann::json MemoryKeyValueStore::contents() const {
  base::MutexLock lock(mutex_);
  return nlohmann::json(values_);
}

StoreOpener open_always(std::shared_ptr<KeyValueStore> store) {
  return [store = std::move(store)]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
    return store;
  };
}

StoreOpener open_never(std::string error) {
  return [error = std::move(error)]() -> base::Result<std::shared_ptr<KeyValueStore>, std::string> {
    return base::Err(error);
  };
}

}  // namespace app_lib
