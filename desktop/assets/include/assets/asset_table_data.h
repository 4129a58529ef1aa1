// The layout of a compiled asset table, as tools/asset-pack writes it into a generated source.
//
// Everything here is constant data with static storage: read-only, shared by all threads
// without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "assets/perfect_hash.h"

namespace assets {

// One file of the export: its key and its bytes as one brotli stream.
struct StoredAsset {
  std::string_view key;  // "/overlay/index.html": leading "/", case-sensitive, not encoded
  const std::uint8_t* compressed;
  std::size_t compressed_size;
  std::size_t original_size;  // size of the decompressed file
};

// The hash sources ("'sha256-…'") of one page's inline scripts, in document order.
struct PageScripts {
  std::string_view key;
  std::span<const std::string_view> hashes;
};

struct AssetTableData {
  // `assets`: perfect-hash map from key to file.
  std::uint64_t assets_seed;
  std::span<const Displacement> assets_pairs;
  std::span<const StoredAsset> assets;
  // One hash per script file (".js") in `assets`.
  std::span<const std::string_view> global_script_hashes;
  // `page_script_hashes`: perfect-hash map from page key to its inline-script hashes.
  std::uint64_t pages_seed;
  std::span<const Displacement> pages_pairs;
  std::span<const PageScripts> pages;
};

// An image as raw pixels: four 8-bit channels per pixel (red, green, blue, alpha), not
// premultiplied, rows from the top.
struct RgbaImage {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// An RgbaImage as the program stores it: its pixels as one brotli stream.
struct StoredImage {
  std::uint32_t width;
  std::uint32_t height;
  const std::uint8_t* compressed;
  std::size_t compressed_size;
};

}  // namespace assets
