/*
 * Runs script_texts on small HTML strings and compares the whole returned list, so a missing,
 * extra or reordered script fails.
 */
#include "html_scripts.h"

#include <gtest/gtest.h>

namespace {

using asset_pack::script_texts;
using Texts = std::vector<std::string>;

// The script with only a src still yields an entry, an empty string, and the quoted > in data-x
// must not end its tag.
TEST(ScriptTexts, FindsEveryScriptInDocumentOrder) {
  const std::string html =
      "<!doctype html><html><head><script>first()</script>"
      "<script type=\"module\" src=\"/a.js\"></script>"
      "<SCRIPT data-x='a>b'>second()</SCRIPT ></head>"
      "<body><script\n>third()</script></body></html>";
  EXPECT_EQ(script_texts(html), (Texts{"first()", "", "second()", "third()"}));
}

TEST(ScriptTexts, IgnoresWhatIsNotAScriptElement) {
  // Each of these once looked like a script to a naive scan.
  const std::string html =
      "<!-- <script>commented()</script> -->"
      "<style>a::after{content:\"<script>x</script>\"}</style>"
      "<title><script>t</script></title>"
      "<scripts>no</scripts><noscript-like>"
      "<script>real('</scriptx>')</script>";
  // The text runs past </scriptx> because a longer tag name does not close the script.
  EXPECT_EQ(script_texts(html), (Texts{"real('</scriptx>')"}));
}

// The pair \r\n must become one \n, not two.
TEST(ScriptTexts, NormalisesLineBreaksAsTheBrowserDoes) {
  EXPECT_EQ(script_texts("<script>a\r\nb\rc\n</script>"), (Texts{"a\nb\nc\n"}));
}

TEST(ScriptTexts, UnterminatedScriptRunsToTheEnd) {
  EXPECT_EQ(script_texts("<p><script>tail"), (Texts{"tail"}));
  EXPECT_TRUE(script_texts("").empty());
}

}  // namespace
