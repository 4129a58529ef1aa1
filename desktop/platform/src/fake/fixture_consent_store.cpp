/*
 * Answers from memory for a registry-like tree of keys and values, with scripted failures.
 * `FixtureKey` builds the tree, `set_root` freezes it as a shared const object, and `open_root`
 * hands out views that point into it. Each view shares ownership of the whole tree, so views
 * opened earlier go on reading the old tree after the root is replaced.
 */
#include <cstring>

#include "platform/consent_store.h"

namespace platform {
namespace {

// A view into a shared, immutable tree.
class FixtureConsentKey final : public ConsentKey {
 public:
  // `node` must lie inside the tree that `root` owns, as the shared ownership is what keeps the
  // raw pointer valid.
  FixtureConsentKey(std::shared_ptr<const FixtureKey> root, const FixtureKey* node)
      : root_(std::move(root)), node_(node) {}

  std::vector<std::optional<std::string>> sub_key_names() const override {
    std::vector<std::optional<std::string>> names;
    for (const auto& [name, key] : node_->sub_keys) {
      names.push_back(key.name_unreadable ? std::nullopt : std::optional<std::string>(name));
    }
    return names;
  }

  base::Result<std::unique_ptr<ConsentKey>, std::string> open(
      const std::string& name) const override {
    // Names are compared byte for byte and the first match wins, so a later duplicate is listed
    // but cannot be reached. A key marked `name_unreadable` is listed as none yet still opens by
    // name.
    for (const auto& [n, key] : node_->sub_keys) {
      if (n != name) continue;
      if (key.cannot_open) return base::Err(std::string("Access is denied. (os error 5)"));
      return std::unique_ptr<ConsentKey>(std::make_unique<FixtureConsentKey>(root_, &key));
    }
    return base::Err(std::string("The system cannot find the file specified. (os error 2)"));
  }

  base::Result<std::vector<std::string>, std::string> value_names() const override {
    // Only the listing fails; `value` still answers for a name the caller knows.
    if (node_->values_fail) return base::Err(std::string("More data is available. (os error 234)"));
    std::vector<std::string> names;
    for (const auto& [name, v] : node_->values) names.push_back(name);
    return names;
  }

  std::optional<ConsentValue> value(const std::string& name) const override {
    for (const auto& [n, v] : node_->values) {
      if (n == name) return v;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<const FixtureKey> root_;
  const FixtureKey* node_;
};

}  // namespace

std::unique_ptr<ConsentKey> open_tree(std::shared_ptr<const FixtureKey> root,
                                      const FixtureKey* node) {
  return std::make_unique<FixtureConsentKey>(std::move(root), node);
}

// The bytes are little-endian: 0x0102 becomes 02 01 followed by six zero bytes.
ConsentValue ConsentValue::qword(std::uint64_t v) {
  ConsentValue value{ValueKind::qword, std::vector<std::uint8_t>(8)};
  for (int i = 0; i < 8; ++i) value.data[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return value;
}

ConsentValue ConsentValue::dword(std::uint32_t v) {
  ConsentValue value{ValueKind::dword, std::vector<std::uint8_t>(4)};
  for (int i = 0; i < 4; ++i) value.data[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return value;
}

// `sub_keys` holds FixtureKey values within FixtureKey itself, so these members are defined here,
// where the type is complete.
FixtureKey::FixtureKey() = default;
FixtureKey::FixtureKey(const FixtureKey&) = default;
FixtureKey::FixtureKey(FixtureKey&&) noexcept = default;
FixtureKey& FixtureKey::operator=(const FixtureKey&) = default;
FixtureKey& FixtureKey::operator=(FixtureKey&&) noexcept = default;
FixtureKey::~FixtureKey() = default;

FixtureKey& FixtureKey::add(const std::string& name) { return add(name, FixtureKey{}); }

// Returns the child stored in `sub_keys`, not the parent, so chained calls go deeper. Fill the
// child before adding a sibling, since growth may move it.
FixtureKey& FixtureKey::add(const std::string& name, FixtureKey key) {
  sub_keys.emplace_back(name, std::move(key));
  return sub_keys.back().second;
}

FixtureKey& FixtureKey::set(const std::string& name, ConsentValue value) {
  values.emplace_back(name, std::move(value));
  return *this;
}

base::Result<std::unique_ptr<ConsentKey>, std::string> FixtureConsentStore::open_root() {
  std::shared_ptr<const FixtureKey> root;
  {
    base::MutexLock lock(mutex_);
    root = root_;
  }
  if (!root)
    return base::Err(std::string("The system cannot find the file specified. (os error 2)"));
  // Taken before the move below, which leaves `root` empty.
  const FixtureKey* node = root.get();
  return open_tree(std::move(root), node);
}

void FixtureConsentStore::set_root(std::optional<FixtureKey> root) {
  base::MutexLock lock(mutex_);
  // Without a tree the pointer is null, and `open_root` then fails as for a missing key.
  root_ = root ? std::make_shared<const FixtureKey>(std::move(*root)) : nullptr;
}

}  // namespace platform
