// Key hashing of the compiled asset maps: SipHash-1-3 with its 128-bit result, and the
// displacement-pair index formula of the static perfect-hash maps built by tools/asset-pack.
//
// Header-only so that the build tool and the serving code share one definition. Pure functions
// of their arguments: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace assets {

struct Hash128 {
  std::uint64_t h1;  // first half
  std::uint64_t h2;  // second half
};

namespace detail {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  constexpr void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

constexpr std::uint64_t load_le(std::string_view data, std::size_t at, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    m |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
  }
  return m;
}

}  // namespace detail

// SipHash-C-D with the 128-bit output, keyed with (k0, k1), over `data`. C compression rounds
// per message block, D finalisation rounds per output half.
template <int C, int D>
constexpr Hash128 siphash_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  detail::SipState s{0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1,
                     0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
  s.v1 ^= 0xee;
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = detail::load_le(data, at, 8);
    s.v3 ^= m;
    s.rounds(C);
    s.v0 ^= m;
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(data.size()) << 56) |
                             detail::load_le(data, whole, data.size() - whole);
  s.v3 ^= last;
  s.rounds(C);
  s.v0 ^= last;
  s.v2 ^= 0xee;
  s.rounds(D);
  const std::uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(D);
  const std::uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

constexpr Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash_128<1, 3>(k0, k1, data);
}

// One displacement pair of a perfect-hash map.
struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// The three 32-bit values a key contributes to its map position.
struct KeyHashes {
  std::uint32_t g;  // selects the displacement pair
  std::uint32_t f1;
  std::uint32_t f2;
};

// Hashes a key's bytes (nothing else) with SipHash-1-3 keyed with 0 and the map's seed.
constexpr KeyHashes key_hashes(std::string_view key, std::uint64_t seed) {
  const Hash128 h = siphash13_128(0, seed, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// The entry index for `h` under pair (d1, d2) in a map of `entries` entries, in wrapping
// 32-bit arithmetic. Precondition: entries > 0.
constexpr std::uint32_t entry_index(const KeyHashes& h, std::uint32_t d1, std::uint32_t d2,
                                    std::uint32_t entries) {
  return (d2 + h.f1 * d1 + h.f2) % entries;
}

// The index where `key` would sit in a map with this seed and these pairs. The caller compares
// the stored key there with `key`. Returns `entries` (out of range) for an empty map.
constexpr std::size_t lookup_index(std::string_view key, std::uint64_t seed,
                                   std::span<const Displacement> pairs, std::size_t entries) {
  if (entries == 0 || pairs.empty()) return entries;
  const KeyHashes h = key_hashes(key, seed);
  const Displacement& d = pairs[h.g % pairs.size()];
  return entry_index(h, d.d1, d.d2, static_cast<std::uint32_t>(entries));
}

}  // namespace assets
