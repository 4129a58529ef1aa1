/*
 * Tests the depth limit of the JSON parser and its handling of broken text, where failure shows as
 * a discarded value and not as an exception.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseJson, AcceptsDocumentsUpToTheLimitAndRefusesDeeperOnes) {
  EXPECT_FALSE(base::parse_json(nested(base::kMaxJsonDepth)).is_discarded());
  EXPECT_TRUE(base::parse_json(nested(base::kMaxJsonDepth + 1)).is_discarded());
  // About 600 KB of brackets: refused without building (and later copying) the value.
  const auto deep = base::parse_json(nested(300000));
  EXPECT_TRUE(deep.is_discarded());
  nlohmann::json copy = deep;  // a copy of what the caller got must not recurse
  EXPECT_TRUE(copy.is_discarded());
}

TEST(ParseJson, CountsOnlyStructureOutsideStrings) {
  // The quoted part holds 5000 nested pairs, then an escaped quote and three more openers. Only
  // the outer brace counts, so the depth is 1.
  const std::string in_string = "{\"a\":\"" + nested(5000) + "\\\"[[[\"}";
  EXPECT_EQ(base::json_depth(in_string), 1u);
  EXPECT_FALSE(base::parse_json(in_string).is_discarded());
  const std::string mixed = "{\"a\":[{\"b\":[1]}]}";
  // Object, array, object, array: four levels, so a limit of 3 refuses the text and 4 accepts it.
  EXPECT_EQ(base::json_depth(mixed), 4u);
  EXPECT_TRUE(base::parse_json(mixed, 3).is_discarded());
  EXPECT_FALSE(base::parse_json(mixed, 4).is_discarded());
}

TEST(ParseJson, InvalidTextIsDiscardedWithoutThrowing) {
  for (const char* text : {"", "{", "[1,]", "nul", "\"\\u00", "}}}}"}) {
    EXPECT_TRUE(base::parse_json(text).is_discarded()) << text;
  }
}

}  // namespace
