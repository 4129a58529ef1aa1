/*
 * Checks the compiled-in assets through the calls that serve them. Each route goes through
 * `resolve_asset` with a small base policy, and the returned page is then searched for its shell
 * markers. Its first inline script is hashed again by the test helpers, so the policy is compared
 * with the bytes served. The icon test compares the stored size with the decoded pixels.
 */
#include "assets/embedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "assets/asset_server.h"
#include "test_support.h"

namespace assets {
namespace generated {
extern const StoredImage window_icon;
}
namespace {

std::string lower(std::string s) {
  // The lambda takes `unsigned char` because `std::tolower` is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The compiled front end answers each window's route with its page shell and a policy that
// admits the shell's theme script.
TEST(EmbeddedAssets, WindowPagesCarryTheShell) {
  const AssetTable& table = embedded_asset_table();
  const PolicyMap policy = {{"default-src", "'self'"}};
  // Routes come with and without a leading or trailing slash; all must resolve to HTML.
  for (std::string_view route : {"index.html", "/overlay", "/notification", "/ask-pellix-panel",
                                 "/ask-pellix", "/auth/desktop/", "/login", "/settings/", "/404"}) {
    const auto served = resolve_asset(table, route, policy);
    ASSERT_TRUE(served) << route;
    EXPECT_EQ(served->mime_type, "text/html") << route;
    ASSERT_TRUE(served->content_security_policy) << route;
    const std::string html = as_text(served->bytes);
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << route;
    EXPECT_NE(html.find("<title>Pellix</title>"), std::string::npos) << route;
    EXPECT_NE(lower(html).find("#ff5f00"), std::string::npos) << route;
    const auto scripts = inline_scripts(html);
    // Fatal, since `front()` below needs a non-empty vector.
    ASSERT_FALSE(scripts.empty()) << route;
    EXPECT_NE(scripts.front().find("localStorage.getItem(\"theme\")"), std::string::npos) << route;
    EXPECT_NE(served->content_security_policy->find(sha256_source(scripts.front())),
              std::string::npos)
        << route;
  }
  // Both `/404.html` and `/404/index.html` exist, and the flat file wins.
  EXPECT_EQ(resolve_asset(table, "/404", policy)->key, "/404.html");
  EXPECT_TRUE(table.contains("/404/index.html"));
  EXPECT_EQ(resolve_asset(table, "/overlay", policy)->key, "/overlay/index.html");
}

// Stored compressed, handed out as raw pixels, decoded once.
TEST(EmbeddedAssets, DefaultWindowIconIsRawRgba) {
  // 262144 is 256 * 256 * 4 bytes, so the stored form must stay under 26214.
  EXPECT_LT(generated::window_icon.compressed_size, 262144u / 10);
  // Equal data pointers show that both calls share one decoded buffer.
  EXPECT_EQ(default_window_icon().rgba.data(), default_window_icon().rgba.data());
  const RgbaImage& icon = default_window_icon();
  ASSERT_EQ(icon.width, 256u);
  ASSERT_EQ(icon.height, 256u);
  ASSERT_EQ(icon.rgba.size(), 262144u);
  std::size_t orange = 0, transparent = 0;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    const auto* p = &icon.rgba[i];
    if (p[3] == 0) ++transparent;
    if (p[0] == 0xFF && p[1] == 0x5F && p[2] == 0x00 && p[3] == 0xFF) ++orange;
  }
  EXPECT_GT(orange, transparent / 2);
  EXPECT_GT(transparent, 0u);
  // Corners lie outside the disc; the centre of the left half is the glyph's orange.
  EXPECT_EQ(icon.rgba[3], 0);
  // Row 128, column 40: pixel 32808, byte offset 131232; +3 is its alpha.
  const std::size_t centre_left = (128 * 256 + 40) * 4;
  EXPECT_EQ(icon.rgba[centre_left + 0], 0xFF);
  EXPECT_EQ(icon.rgba[centre_left + 3], 0xFF);
}

}  // namespace
}  // namespace assets
