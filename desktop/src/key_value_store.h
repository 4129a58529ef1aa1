// KeyValueStore: the interface of a JSON key-value store file such as "settings.json", as the
// program's settings code uses it. The shell's store plug-in provides the real one (one shared
// in-memory instance per file, saved as one JSON object); MemoryKeyValueStore serves tests.
//
// Implementations are thread-safe: each operation is atomic by itself, and no caller holds a
// store across two operations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace app_lib {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // The key's value, or nothing when the key is not in the store.
  virtual std::optional<nlohmann::json> get(std::string_view key) const = 0;
  // Replaces the key's value in memory only.
  virtual void set(std::string_view key, nlohmann::json value) = 0;
  // Removes the key in memory only.
  virtual void remove(std::string_view key) = 0;
  // Writes the whole store to its file; the error text of the failure otherwise.
  virtual base::Status<std::string> save() = 0;
};

// Opens one store by its file name: the same instance for every caller, or the store's error
// text when it cannot be opened. Every settings operation opens the store afresh through it.
using StoreOpener = std::function<base::Result<std::shared_ptr<KeyValueStore>, std::string>()>;

// An in-memory store. `fail_saves` makes every save fail with the given text (tests).
class MemoryKeyValueStore final : public KeyValueStore {
 public:
  std::optional<nlohmann::json> get(std::string_view key) const override;
  void set(std::string_view key, nlohmann::json value) override;
  void remove(std::string_view key) override;
  base::Status<std::string> save() override;

  void fail_saves(std::optional<std::string> error);
  // The values as of the last successful save.
  nlohmann::json saved() const;
  // The values in memory.
  nlohmann::json contents() const;

 private:
  mutable base::Mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> values_ GUARDED_BY(mutex_);
  nlohmann::json saved_ GUARDED_BY(mutex_) = nlohmann::json::object();
  std::optional<std::string> save_error_ GUARDED_BY(mutex_);
};

// An opener that always answers `store`.
StoreOpener open_always(std::shared_ptr<KeyValueStore> store);
// An opener that always fails with `error`.
StoreOpener open_never(std::string error);

}  // namespace app_lib
