#include "base/utf8.h"

#include <gtest/gtest.h>

namespace {

// Each ill-formed input: what the lossy repair makes of it (one U+FFFD per maximal bad subpart).
TEST(Utf8, IllFormedIsRefusedAndRepairedPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string lossy;
  };
  const Case cases[] = {
      {"\xff", r},                          // never a lead byte
      {"\xc3", r},                          // truncated at the end
      {"\xc0\xaf", r + r},                  // overlong two-byte form
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xe2\x82", r},                      // one subpart, one replacement
      {"a\xe2\x82"
       "b",
       "a" + r + "b"},  // truncated in the middle
      {"\xf0\x9f\x98"
       "\xc3\xa9",
       r + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(base::is_valid_utf8(c.bytes)) << c.bytes;
    EXPECT_EQ(base::decode_utf8(c.bytes), std::nullopt) << c.bytes;
    EXPECT_EQ(base::lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, WellFormedDecodesAndPassesUnchanged) {
  const std::string text = "a\u00e9\u20ac\U0001F600\U0010FFFF";
  EXPECT_TRUE(base::is_valid_utf8(""));
  EXPECT_TRUE(base::is_valid_utf8(text));
  EXPECT_EQ(base::decode_utf8(text), std::u32string(U"a\u00e9\u20ac\U0001F600\U0010FFFF"));
  EXPECT_EQ(base::lossy_utf8(text), text);
  EXPECT_EQ(base::decode_utf8(std::string("\0x", 2)), std::u32string(U"\0x", 2));
}

}  // namespace
