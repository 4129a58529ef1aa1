// Builds the static perfect-hash maps of the asset table (seed and displacement pairs).
// Pure function of its input: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets/perfect_hash.h"

namespace asset_pack {

struct PerfectHashMap {
  std::uint64_t seed = 0;
  std::vector<assets::Displacement> pairs;
  // order[i] is the index, in the input, of the key that sits at entry i.
  std::vector<std::size_t> order;
};

// A map for `keys` (distinct) with one displacement pair per five keys. Seeds are tried from a
// fixed sequence, so the same keys always give the same map. Nothing when the keys repeat.
std::optional<PerfectHashMap> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace asset_pack
