// ConsentStore: a read-only, registry-shaped tree that records which applications have used
// the microphone. The root holds one key per packaged application (named after it) and the key
// "NonPackaged", which holds one key per desktop executable, named by its path with every
// separator written as "#". Each application key carries the values "LastUsedTimeStart" and
// "LastUsedTimeStop" (QWORD stamps; the application is using the microphone while its stop
// stamp is older than its start stamp, or while it has a non-zero start and no stop).
//
// Every operation can fail on its own, as a registry can: opening the root or a key, reading one
// sub-key name, enumerating a key's values. Keys handed out are snapshots: they do not change
// while held.
//
// Implementations: RecordStreamConsentStore (record_stream_store.h, fed from the sound server's
// record streams) and FixtureConsentStore (below, for tests).
// Thread-safety: a ConsentStore may be opened from several threads at once; a ConsentKey belongs
// to the thread that opened it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace platform {

enum class ValueKind { qword, dword, other };

struct ConsentValue {
  ValueKind kind = ValueKind::other;
  std::vector<std::uint8_t> data;  // raw bytes, little-endian for the numeric kinds

  static ConsentValue qword(std::uint64_t v);
  static ConsentValue dword(std::uint32_t v);
};

class ConsentKey {
 public:
  virtual ~ConsentKey() = default;
  // The names of the sub-keys in store order; an entry is empty when that name cannot be read.
  virtual std::vector<std::optional<std::string>> sub_key_names() const = 0;
  // Opens a sub-key by its exact name. Error: the store's text.
  virtual base::Result<std::unique_ptr<ConsentKey>, std::string> open(
      const std::string& name) const = 0;
  // The names of the key's values. Error: the store's text.
  virtual base::Result<std::vector<std::string>, std::string> value_names() const = 0;
  // One value, or nothing when it is absent.
  virtual std::optional<ConsentValue> value(const std::string& name) const = 0;
};

class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // Opens the root of the store. Error: the store's text (no store, no sound server...).
  virtual base::Result<std::unique_ptr<ConsentKey>, std::string> open_root() = 0;
  // The separator that "#" stands for in the names below "NonPackaged".
  virtual char path_separator() const = 0;
};

// An in-memory tree for tests, with failures that can be injected at every operation.
struct FixtureKey {
  // Out of line, where the type is complete: a vector of pairs holding the type itself may not
  // be instantiated before (clang with libstdc++ refuses it).
  FixtureKey();
  FixtureKey(const FixtureKey&);
  FixtureKey(FixtureKey&&) noexcept;
  FixtureKey& operator=(const FixtureKey&);
  FixtureKey& operator=(FixtureKey&&) noexcept;
  ~FixtureKey();

  // Sub-keys in store order. A sub-key whose name is unreadable is listed as such.
  std::vector<std::pair<std::string, FixtureKey>> sub_keys;
  std::vector<std::pair<std::string, ConsentValue>> values;
  bool name_unreadable = false;  // this key's name cannot be read by the parent's listing
  bool cannot_open = false;      // opening this key fails
  bool values_fail = false;      // enumerating this key's values fails

  // Appends a sub-key and answers it; the reference is valid until the next add to this key.
  FixtureKey& add(const std::string& name);
  FixtureKey& add(const std::string& name, FixtureKey key);
  FixtureKey& set(const std::string& name, ConsentValue value);
};

// A key over an immutable in-memory tree (the fixture's keys, and the snapshots that
// RecordStreamConsentStore hands out). `node` lies inside `root`.
std::unique_ptr<ConsentKey> open_tree(std::shared_ptr<const FixtureKey> root,
                                      const FixtureKey* node);

class FixtureConsentStore final : public ConsentStore {
 public:
  explicit FixtureConsentStore(char separator = '\\') : separator_(separator) {}

  base::Result<std::unique_ptr<ConsentKey>, std::string> open_root() override;
  char path_separator() const override { return separator_; }

  // The tree a pass sees; replace it between passes. Nothing makes the root missing.
  void set_root(std::optional<FixtureKey> root);

 private:
  char separator_;
  std::shared_ptr<const FixtureKey> root_ GUARDED_BY(mutex_);
  mutable base::Mutex mutex_;
};

}  // namespace platform
