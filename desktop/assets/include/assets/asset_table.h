// AssetTable: the front end's files compiled into the program, each stored as one brotli
// stream, with the script hashes the pages' Content-Security-Policy admits.
//
// Thread-safety: an AssetTable is an immutable view of constant data; every method may be called
// from any thread at once. Each call decompresses into a buffer the caller then owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table_data.h"
#include "assets/buffer_pool.h"

namespace assets {

// A Content-Security-Policy hash source: "'sha256-" + base64 digest + "'" (53 characters).
using ScriptHash = std::string_view;

class AssetTable {
 public:
  // `data` must outlive the table (generated tables have static storage).
  explicit AssetTable(const AssetTableData& data) : data_(&data) {}

  // The decompressed bytes of the file under `key` ("/overlay/index.html"), or nothing when the
  // key is absent or its stored stream does not decompress. Keys are case-sensitive.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  // The same bytes decoded into a buffer of `pool`, handed out without a further copy.
  std::optional<SharedBytes> get_shared(std::string_view key, BufferPool& pool) const;

  // Whether `key` names a stored file (no decompression).
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Every script-file hash followed by the inline-script hashes of the page `page_key`; only the
  // script-file hashes for a key that is not a page.
  std::vector<ScriptHash> script_hashes(std::string_view page_key) const;

  std::size_t size() const { return data_->assets.size(); }

  // Iterates every (key, decompressed bytes) pair; entries whose stream does not decompress are
  // passed over. Each step decompresses one file.
  class Iterator {
   public:
    using value_type = std::pair<std::string_view, std::vector<std::uint8_t>>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    Iterator() = default;
    const value_type& operator*() const { return current_; }
    const value_type* operator->() const { return &current_; }
    Iterator& operator++() {
      advance(index_ + 1);
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    friend class AssetTable;
    Iterator(const AssetTable* table, std::size_t index) : table_(table) { advance(index); }
    void advance(std::size_t index);

    const AssetTable* table_ = nullptr;
    std::size_t index_ = 0;
    value_type current_;
  };
  struct Range {
    const AssetTable* table;
    Iterator begin() const { return Iterator(table, 0); }
    Iterator end() const { return Iterator(table, table->size()); }
  };
  Range iter() const { return Range{this}; }

 private:
  const StoredAsset* find(std::string_view key) const;
  static std::optional<std::vector<std::uint8_t>> decompress(const StoredAsset& asset);
  // Decodes `asset` into `out` (room for its original size); false when the stream is refused.
  static bool decompress_into(const StoredAsset& asset, std::uint8_t* out);

  const AssetTableData* data_;
};

}  // namespace assets
