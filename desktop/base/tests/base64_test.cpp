/*
 * Checks the Base64 codec with round trips over every remainder modulo three, with fixed texts and
 * with malformed input.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, RoundTripsEveryByteAndRefusesForeignText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t n : {0u, 1u, 2u, 3u, 256u}) {
    const std::string bytes = all.substr(0, n);
    EXPECT_EQ(base::base64_decode(base::base64_encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(base::base64_encode("\xff\xfe"), "//4=");
  // The explicit length is needed because the expected bytes begin with a NUL.
  EXPECT_EQ(base::base64_decode("AAEC/w=="), std::string("\x00\x01\x02\xff", 4));
  for (const char* bad : {"A", "AB$=", "not base64!"})
    EXPECT_FALSE(base::base64_decode(bad)) << bad;
}

}  // namespace
