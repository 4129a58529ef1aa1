#include "assets/perfect_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace {

using assets::siphash_128;

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The 128-bit construction checked against libsodium's SipHash-2-4-128 for every length that
// exercises the block and tail paths; SipHash-1-3 differs from it only in the round counts.
TEST(SipHash128, MatchesLibsodiumSipHashX24) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_shorthash_siphashx24_KEYBYTES];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
  std::string message;
  for (int len = 0; len <= 64; ++len) {
    unsigned char expected[crypto_shorthash_siphashx24_BYTES];
    crypto_shorthash_siphashx24(expected, reinterpret_cast<const unsigned char*>(message.data()),
                                message.size(), key);
    const auto got = siphash_128<2, 4>(load64(key), load64(key + 8), message);
    EXPECT_EQ(got.h1, load64(expected)) << len;
    EXPECT_EQ(got.h2, load64(expected + 8)) << len;
    message.push_back(static_cast<char>(len));
  }
}

TEST(SipHash128, RoundCountsAndKeyChangeTheResult) {
  const auto a = assets::siphash13_128(0, 1, "/index.html");
  const auto b = siphash_128<2, 4>(0, 1, "/index.html");
  const auto c = assets::siphash13_128(0, 2, "/index.html");
  EXPECT_NE(a.h1, b.h1);
  EXPECT_NE(a.h1, c.h1);
}

TEST(PerfectHash, IndexFormulaWrapsIn32Bits) {
  const assets::KeyHashes h{0, 0xFFFFFFFFu, 0xFFFFFFFFu};
  // (d2 + f1 * d1 + f2) mod 2^32 = (3 + 0xFFFFFFFE + 0xFFFFFFFF) mod 2^32 = 0, then mod 7.
  EXPECT_EQ(assets::entry_index(h, 2, 3, 7), 0u);
  EXPECT_EQ(assets::lookup_index("/x", 1, {}, 0), 0u);
}

}  // namespace
