/*
 * Builds maps from generated, distinct file paths and checks them through assets::lookup_index, so
 * the builder and the lookup are tested against each other.
 */
#include "phf_builder.h"

#include <gtest/gtest.h>

#include <set>

namespace {

std::vector<std::string> keys_of(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/file-" + std::to_string(i) + ".js");
  return keys;
}

TEST(PerfectHash, EveryKeyLandsOnItsOwnEntry) {
  // The sizes 5 and 6 sit on either side of the step from one pair to two.
  for (std::size_t n : {1u, 2u, 5u, 6u, 37u, 349u}) {
    const auto keys = keys_of(n);
    const auto map = asset_pack::build_perfect_hash(keys);
    ASSERT_TRUE(map) << n;
    EXPECT_EQ(map->pairs.size(), (n + 4) / 5) << n;
    ASSERT_EQ(map->order.size(), n);
    // A set of n distinct values from n entries shows that no key was placed twice.
    EXPECT_EQ(std::set<std::size_t>(map->order.begin(), map->order.end()).size(), n);
    for (std::size_t slot = 0; slot < n; ++slot) {
      EXPECT_EQ(assets::lookup_index(keys[map->order[slot]], map->seed, map->pairs, n), slot)
          << keys[map->order[slot]];
    }
  }
}

TEST(PerfectHash, IsReproducible) {
  const auto keys = keys_of(40);
  const auto a = asset_pack::build_perfect_hash(keys);
  const auto b = asset_pack::build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->order, b->order);
}

TEST(PerfectHash, EmptyAndRepeatedKeys) {
  // No keys is a valid input that gives an empty map, whereas a repeated key gives no map.
  const auto empty = asset_pack::build_perfect_hash({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pairs.empty());
  EXPECT_FALSE(asset_pack::build_perfect_hash({"/a", "/b", "/a"}));
}

}  // namespace
