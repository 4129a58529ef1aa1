/*
 * Looks keys up in the compiled perfect-hash maps and decodes the brotli streams found there. get
 * and get_shared share find and decompress_into and differ in who owns the output: a fresh vector
 * or a pooled buffer. The iterator skips the hashing and walks the entries in stored order.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>

namespace assets {

const StoredAsset* AssetTable::find(std::string_view key) const {
  const auto& assets = data_->assets;
  const std::size_t i = lookup_index(key, data_->assets_seed, data_->assets_pairs, assets.size());
  // The hash gives a slot for absent keys too, so the stored key decides. The range test comes
  // first because an empty map yields an index equal to its size.
  if (i >= assets.size() || assets[i].key != key) return nullptr;
  return &assets[i];
}

bool AssetTable::decompress_into(const StoredAsset& asset, std::uint8_t* out) {
  // The original size is known, so one call decodes into a buffer of exactly that size; a
  // stream that needs more room, ends early or is corrupt is refused.
  std::size_t out_size = asset.original_size;
  std::uint8_t spare = 0;  // BrotliDecoderDecompress wants a valid pointer even for empty files
  return BrotliDecoderDecompress(asset.compressed_size, asset.compressed, &out_size,
                                 out ? out : &spare) == BROTLI_DECODER_RESULT_SUCCESS &&
         out_size == asset.original_size;
}

std::optional<std::vector<std::uint8_t>> AssetTable::decompress(const StoredAsset& asset) {
  std::vector<std::uint8_t> out(asset.original_size);
  if (!decompress_into(asset, out.empty() ? nullptr : out.data())) return std::nullopt;
  return out;
}

std::optional<SharedBytes> AssetTable::get_shared(std::string_view key, BufferPool& pool) const {
  const StoredAsset* asset = find(key);
  if (!asset) return std::nullopt;
  BufferPool::Buffer buffer = pool.take(asset->original_size);
  if (!decompress_into(*asset, buffer.bytes.get())) {
    pool.give_back(std::move(buffer));
    return std::nullopt;
  }
  // The buffer may be larger than the file, so the file's own size is passed on as the length.
  return pool.share(std::move(buffer), asset->original_size);
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
  const StoredAsset* asset = find(key);
  if (!asset) return std::nullopt;
  return decompress(*asset);
}

std::vector<ScriptHash> AssetTable::script_hashes(std::string_view page_key) const {
  // These are views into the table's constant data; the hash text is not copied.
  std::vector<ScriptHash> hashes(data_->global_script_hashes.begin(),
                                 data_->global_script_hashes.end());
  const auto& pages = data_->pages;
  const std::size_t i = lookup_index(page_key, data_->pages_seed, data_->pages_pairs, pages.size());
  if (i < pages.size() && pages[i].key == page_key) {
    hashes.insert(hashes.end(), pages[i].hashes.begin(), pages[i].hashes.end());
  }
  return hashes;
}

void AssetTable::Iterator::advance(std::size_t index) {
  const auto& assets = table_->data_->assets;
  // Stops at the first entry from `index` on that decodes. If none does, index_ equals the size,
  // which is how end() compares equal.
  for (index_ = index; index_ < assets.size(); ++index_) {
    if (auto bytes = decompress(assets[index_])) {
      current_ = {assets[index_].key, std::move(*bytes)};
      return;
    }
  }
  current_ = {};
}

}  // namespace assets
