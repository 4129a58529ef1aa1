/*
 * Searches for a seed and one displacement pair per bucket that together send n distinct keys to n
 * entries without a collision. build_perfect_hash rejects repeated keys, then draws seeds from
 * splitmix64 and passes each to try_seed, which either fills a complete map or gives up, so the
 * next seed starts from nothing.
 */
#include "phf_builder.h"

#include <algorithm>
#include <numeric>
#include <set>

namespace asset_pack {
namespace {

using assets::Displacement;
using assets::KeyHashes;

constexpr std::size_t kKeysPerPair = 5;
constexpr int kMaxSeeds = 1000;

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<PerfectHashMap> try_seed(const std::vector<std::string>& keys, std::uint64_t seed) {
  const std::size_t n = keys.size();
  // Rounds up so that a partial group still gets a pair: 5 keys give 1 pair, 6 give (6 + 4) / 5 =
  // 2.
  const std::size_t pair_count = (n + kKeysPerPair - 1) / kKeysPerPair;
  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  for (const auto& k : keys) hashes.push_back(assets::key_hashes(k, seed));

  std::vector<std::vector<std::size_t>> buckets(pair_count);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);
  std::vector<std::size_t> bucket_order(pair_count);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  // Large buckets go first, while many entries are free, because all keys of a bucket must fit
  // under one pair. Stability keeps equal sizes in index order, which the reproducible result
  // relies on.
  std::stable_sort(bucket_order.begin(), bucket_order.end(), [&](std::size_t a, std::size_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  PerfectHashMap map{seed, std::vector<Displacement>(pair_count),
                     std::vector<std::size_t>(n, kFree)};
  std::vector<std::uint32_t> slots;
  for (std::size_t b : bucket_order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        bool fits = true;
        for (std::size_t key : bucket) {
          const std::uint32_t slot =
              assets::entry_index(hashes[key], d1, d2, static_cast<std::uint32_t>(n));
          // The second test catches two keys of this same bucket meeting: map.order does not show
          // them yet, as it is written only once the whole bucket fits.
          if (map.order[slot] != kFree ||
              std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t j = 0; j < bucket.size(); ++j) map.order[slots[j]] = bucket[j];
        map.pairs[b] = {d1, d2};
        placed = true;
      }
    }
    // One bucket that fits under none of the n * n pairs rules out the whole seed.
    if (!placed) return std::nullopt;
  }
  return map;
}

}  // namespace

std::optional<PerfectHashMap> build_perfect_hash(const std::vector<std::string>& keys) {
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) return std::nullopt;
  if (keys.empty()) return PerfectHashMap{};
  std::uint64_t state = 0x5045'4c4c'4958'0001ULL;
  for (int attempt = 0; attempt < kMaxSeeds; ++attempt) {
    if (auto map = try_seed(keys, splitmix64(state))) return map;
  }
  return std::nullopt;
}

}  // namespace asset_pack
