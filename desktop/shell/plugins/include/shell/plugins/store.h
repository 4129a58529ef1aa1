// The key-value store: JSON objects kept in files of one folder (the application data folder),
// opened by file name. Every open of the same file in this process gives the same in-memory
// Store, so all callers see each other's changes at once; the file changes only on save().
//
// Opening never fails because of the file's contents: a file that is missing, unreadable, not
// JSON (or nested too deeply), larger than kMaxStoreFileBytes or not a JSON object opens as an
// empty store with a warning in the log, and its file is left exactly as it is until the next
// save(), which first renames it to "NAME.unreadable-<UTC stamp>" and then writes a new one. Values
// are stored as given; checking their JSON type is the caller's business.
//
// Thread-safety: Store and Stores are safe to use from any thread. Each operation is atomic by
// itself; save() writes a snapshot taken under the lock, and saves of one store are serialised
// so an older snapshot never replaces a newer one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace shell::plugins {

// The largest store file that is read.
inline constexpr std::size_t kMaxStoreFileBytes = 8u << 20;

struct StoreOptions {
  // For files holding a secret: the file gets mode 0600 and its folder mode 0700. Once a file
  // was opened as secret it stays secret for the rest of the process.
  bool secret = false;
};

class Store {
 public:
  // The value of `key`, or nothing when absent.
  std::optional<nlohmann::json> get(std::string_view key) const;
  bool has(std::string_view key) const;
  // Replaces the value in memory only.
  void set(std::string key, nlohmann::json value);
  // Removes `key` in memory; false when it was absent.
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;
  // A copy of the whole store as one JSON object.
  nlohmann::json entries() const;

  // Writes the whole store to its file atomically (temporary file, flush, rename, folder flush).
  // On failure the file is unchanged and the values stay in memory for a later save.
  base::Status<std::string> save();

  const std::filesystem::path& path() const { return path_; }
  bool secret() const;
  // Why the file was not loaded when it existed but could not be read or parsed; empty otherwise.
  std::string load_error() const;

  // Use open_store() or Stores::open(); public for std::make_shared.
  Store(std::filesystem::path path, nlohmann::json data, std::string load_error, bool secret);

 private:
  friend base::Result<std::shared_ptr<Store>, std::string> open_store(const std::filesystem::path&,
                                                                      std::string_view,
                                                                      StoreOptions);

  const std::filesystem::path path_;
  mutable base::Mutex mutex_;
  nlohmann::json data_ GUARDED_BY(mutex_);  // always an object
  std::string load_error_ GUARDED_BY(mutex_);
  bool secret_ GUARDED_BY(mutex_);
  std::mutex save_mutex_;  // held for the whole of save(), taken before mutex_
};

// Opens the store file `name` in `dir` through the process-wide registry. `name` is a plain file
// name ("settings.json"): empty names, "." and "..", and names with '/' or NUL are refused, so a
// name can never reach outside `dir`. The folder is created on the first save (or at once for a
// secret store, which also tightens the folder and an existing file).
base::Result<std::shared_ptr<Store>, std::string> open_store(const std::filesystem::path& dir,
                                                             std::string_view name,
                                                             StoreOptions options = {});

// The store plug-in's state: the folder the stores live in (the application data folder).
class Stores {
 public:
  explicit Stores(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<std::shared_ptr<Store>, std::string> open(std::string_view name,
                                                         StoreOptions options = {}) const {
    return open_store(dir_, name, options);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  const std::filesystem::path dir_;
};

}  // namespace shell::plugins
