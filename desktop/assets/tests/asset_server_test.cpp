/*
 * Tests the path from request URL to served file against a fixture table, then the parts it is
 * built from: page policies, content types, keys and the buffer pool. The table-driven cases run
 * resolve_asset with kPolicy and compare key, type, bytes and the presence of a policy. The
 * AssetServer tests check that it gives the same header as resolve_asset and that its decode
 * buffers are reused. Expected bytes come from AssetTable::get, which decodes without a pool.
 */
#include "assets/asset_server.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace assets {
namespace {

// It has no script-src, so the pages served under it get one added by page_policy.
const PolicyMap kPolicy = {
    {"default-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src", "'self' asset: data:"},
};

// Splits one directive's sources into words, in header order; an absent directive gives an empty
// list. The last directive has no ";" after it, so the npos from find is capped at the header's
// length.
std::vector<std::string> sources_of(const std::string& header, std::string_view directive) {
  std::vector<std::string> out;
  std::size_t at = header.find(std::string(directive) + " ");
  if (at == std::string::npos) return out;
  at += directive.size() + 1;
  const std::size_t end = std::min(header.find(';', at), header.size());
  std::istringstream words(header.substr(at, end - at));
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

struct Case {
  const char* request;
  const char* key;
  const char* type;
};

TEST(ResolveAsset, RequestPathsFindTheirFiles) {
  // Both "/404.html" and "/404/index.html" are stored, so "/404" shows that the ".html" candidate
  // is tried before "/index.html" is appended. In "/.well-known/apple-app-site-association" the
  // last dot starts the directory name, so no extension matches and the type falls back to
  // text/html.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // by the ".html" fallback
      {"/overlay", "/overlay/index.html", "text/html"},
      {"/overlay/", "/overlay/index.html", "text/html"},
      {"/overlay/index.html", "/overlay/index.html", "text/html"},
      {"\\overlay\\index.html", "/overlay/index.html", "text/html"},
      {"//overlay//index.html", "/overlay/index.html", "text/html"},
      {"pellix-app://localhost/overlay/?from=tray#top", "/overlay/index.html", "text/html"},
      {"/settings/index.txt?_rsc=1a2b", "/settings/index.txt", "text/plain"},
      {"/settings/index.txt#part", "/settings/index.txt", "text/plain"},
      {"/settings.txt", "/index.html", "text/html"},  // no such file: the root page
      {"/no/such/file.js", "/index.html", "text/html"},
      {"/404", "/404.html", "text/html"},
      {"/404/", "/404.html", "text/html"},
      {"/404/index.html", "/404/index.html", "text/html"},
      {"/Index.html", "/index.html", "text/html"},  // keys are case-sensitive: root by fallback
      {"/_next/static/chunks/app/(desktop)/overlay/page.desktop-d72894350e67ed04.js",
       "/_next/static/chunks/app/(desktop)/overlay/page.desktop-d72894350e67ed04.js",
       "text/javascript"},
      {"/_next/static/chunks/app/%28desktop%29/overlay/page.desktop-d72894350e67ed04.js",
       "/_next/static/chunks/app/(desktop)/overlay/page.desktop-d72894350e67ed04.js",
       "text/javascript"},
      {"/assets%2Fapp.js", "/assets/app.js", "text/javascript"},
      {"/%E2%28%A1", "/index.html", "text/html"},  // invalid UTF-8 is replaced, not refused
      {"/.well-known/apple-app-site-association", "/.well-known/apple-app-site-association",
       "text/html"},
      {"/.well-known/assetlinks.json", "/.well-known/assetlinks.json", "application/json"},
      {"/assets/style.css", "/assets/style.css", "text/css"},
      {"/assets/dot.png", "/assets/dot.png", "image/png"},
      {"/assets/font.woff2", "/assets/font.woff2", "application/font-woff"},
      {"/assets/logo.svg", "/assets/logo.svg", "image/svg+xml"},  // starts like HTML, not sniffed
  };
  for (const Case& c : cases) {
    const auto served = resolve_asset(fixture_table(), c.request, kPolicy);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->key, c.key) << c.request;
    EXPECT_EQ(served->mime_type, c.type) << c.request;
    EXPECT_EQ(as_text(served->bytes), as_text(*fixture_table().get(c.key))) << c.request;
    // A policy depends on the key's ending, not on the type: the apple-app-site-association file
    // is served as text/html yet carries none.
    const bool page = std::string_view(c.key).ends_with(".html");
    EXPECT_EQ(served->content_security_policy.has_value(), page) << c.request;
  }
}

TEST(ResolveAsset, PagePolicyAdmitsSelfAndTheScriptHashes) {
  const auto overlay = resolve_asset(fixture_table(), "/overlay", kPolicy);
  ASSERT_TRUE(overlay && overlay->content_security_policy);
  const std::string& header = *overlay->content_security_policy;
  const auto hashes = fixture_table().script_hashes("/overlay/index.html");
  std::vector<std::string> expected{"'self'"};
  expected.insert(expected.end(), hashes.begin(), hashes.end());
  EXPECT_EQ(sources_of(header, "script-src"), expected);
  // script_hashes puts the page's inline hashes after those of the script files, so the last one
  // belongs to the overlay page's inline script.
  EXPECT_EQ(expected.back(), sha256_source("document.documentElement.className = \"dark\";"));
  EXPECT_EQ(sources_of(header, "style-src"),
            (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(sources_of(header, "default-src"), (std::vector<std::string>{"'self'"}));

  // A missing script is answered with the root page under the root page's policy.
  const auto missing = resolve_asset(fixture_table(), "/no/such/file.js", kPolicy);
  const auto root = resolve_asset(fixture_table(), "/", kPolicy);
  ASSERT_TRUE(missing && root);
  EXPECT_EQ(missing->content_security_policy, root->content_security_policy);
  // Policy and script-file hashes are the same for both pages, so the difference can come only
  // from their inline-script hashes.
  EXPECT_NE(root->content_security_policy, overlay->content_security_policy);
}

TEST(ResolveAsset, ServerUsesItsConfiguredPolicy) {
  const AssetServer server(fixture_table(), kPolicy);
  const auto served = server.serve("/overlay");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->content_security_policy,
            resolve_asset(fixture_table(), "/overlay", kPolicy)->content_security_policy);
}

// Answers decode into the server's pooled buffers: one let go is reused by the next request,
// one still held keeps its bytes while further requests are served beside it.
TEST(ResolveAsset, ServerReusesDecodeBuffers) {
  const AssetServer server(fixture_table(), kPolicy);
  const std::string overlay = as_text(*fixture_table().get("/overlay/index.html"));
  const std::string root = as_text(*fixture_table().get("/index.html"));
  {
    // The inner scope releases the answer, which returns its buffer to the pool before the counts
    // are read.
    auto first = server.serve("/overlay");
    ASSERT_TRUE(first);
  }
  EXPECT_EQ(server.pool().allocations(), 1u);
  EXPECT_EQ(server.pool().idle_buffers(), 1u);
  auto held = server.serve("/overlay");
  ASSERT_TRUE(held);
  EXPECT_EQ(server.pool().allocations(), 1u);  // the idle buffer, not a new one
  // The only buffer is held, so the first round allocates a second one. Each round releases it at
  // its end and the next takes it again, which leaves the total at 2.
  for (int i = 0; i < 3; ++i) {
    auto other = server.serve("/");
    ASSERT_TRUE(other);
    EXPECT_EQ(as_text(other->bytes), root);
  }
  EXPECT_EQ(as_text(held->bytes), overlay);
  EXPECT_EQ(server.pool().allocations(), 2u);
}

TEST(BufferPool, KeepsOnlyWhatItsLimitsAllow) {
  auto pool = BufferPool::create(2, 100);
  // The four buffers in the next block are alive together and are released in reverse order. 101
  // exceeds the byte limit and is freed; 30 and 20 go idle; 10 finds both places taken by larger
  // buffers and is freed.
  auto share = [&](std::size_t size) { return pool->share(pool->take(size), size); };
  { auto a = share(10), b = share(20), c = share(30), big = share(101); }
  // The two largest that fit stay idle; the smallest and the one over the byte limit go.
  EXPECT_EQ(pool->idle_buffers(), 2u);
  auto again = pool->take(25);
  EXPECT_EQ(again.capacity, 30u);  // the smallest idle buffer that fits
  // An answer that outlives its pool frees its buffer itself.
  SharedBytes orphan = share(5);
  // The 5 bytes sit in the idle 20-byte buffer, yet size() reports the length asked for. Once the
  // pool is gone, the release finds no pool to return to and the buffer is freed.
  pool.reset();
  EXPECT_EQ(orphan.size(), 5u);
}

TEST(PagePolicy, ScriptSrcIsCreatedOrExtended) {
  const std::vector<ScriptHash> hashes = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(page_policy({{"default-src", "'self'"}}, hashes),
            "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(page_policy({{"script-src", "'self' https://x"}}, hashes),
            "script-src 'self' https://x 'sha256-a' 'sha256-b'");
  // With no hashes 'self' is still added, behind the existing sources, and the directives keep
  // their order.
  EXPECT_EQ(page_policy({{"script-src", "https://x"}, {"img-src", "data:"}}, {}),
            "script-src https://x 'self'; img-src data:");
}

TEST(ContentType, SniffedFirstThenByExtension) {
  // These bytes match no signature, so the extension alone decides in the loop below.
  const std::vector<std::uint8_t> plain = {'x', '=', '1'};
  const struct {
    const char* path;
    const char* type;
  } by_extension[] = {
      {"/a.css", "text/css"},
      {"/a.less", "text/css"},
      {"/a.sass", "text/css"},
      {"/a.styl", "text/css"},
      {"/a.csv", "text/csv"},
      {"/a.html", "text/html"},
      {"/a.ico", "image/vnd.microsoft.icon"},
      {"/a.js", "text/javascript"},
      {"/a.mjs", "text/javascript"},
      {"/a.json", "application/json"},
      {"/a.jsonld", "application/ld+json"},
      {"/a.mp4", "video/mp4"},
      {"/a.bin", "application/octet-stream"},
      {"/a.rtf", "application/rtf"},
      {"/a.svg", "image/svg+xml"},
      {"/a.txt", "text/plain"},
      {"/a.woff2", "text/html"},
      {"/a", "text/html"},
      {"/v1.2/file", "text/html"},
      {"", "text/html"},
  };
  for (const auto& c : by_extension) EXPECT_EQ(content_type(c.path, plain), c.type) << c.path;

  const std::string html = "\n  <!DOCTYPE html><html></html>";
  const std::vector<std::uint8_t> page(html.begin(), html.end());
  // Leading white space is skipped and tags match in any case, so the content outweighs ".txt";
  // the ".svg" path below is not sniffed.
  EXPECT_EQ(content_type("/a.txt", page), "text/html");
  EXPECT_EQ(content_type("/a.svg", page), "image/svg+xml");
  const std::vector<std::uint8_t> icon = {0, 0, 1, 0, 1, 0};
  EXPECT_EQ(content_type("/favicon", icon), "image/vnd.microsoft.icon");
  // The four bytes between "RIFF" and "WEBP" are not examined, so zeros do here.
  const std::vector<std::uint8_t> webp = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  EXPECT_EQ(content_type("/x.png", webp), "image/webp");
  const std::vector<std::uint8_t> almost = {'<', 'h', 't', 'm', 'l', 'x'};  // tag not terminated
  EXPECT_EQ(content_type("/x.js", almost), "text/javascript");
}

TEST(AssetKey, BuildsKeysFromRequestPaths) {
  EXPECT_EQ(asset_key(""), "/index.html");
  EXPECT_EQ(asset_key("/a/b/"), "/a/b");
  // The query is cut first, so its "/y" adds no segment.
  EXPECT_EQ(asset_key("/a//b\\c?x/y"), "/a/b/c");
  EXPECT_EQ(asset_key("/caf%C3%A9"), "/caf\xC3\xA9");
  // 0xFF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split because
  // the "b" of "byte" is a hex digit and would be read as part of the \xBD escape.
  EXPECT_EQ(asset_key("/bad%FFbyte"),
            "/bad\xEF\xBF\xBD"
            "byte");
  // A "%" without two hex digits after it is kept, whether the text ends there or other characters
  // follow.
  EXPECT_EQ(asset_key("/100%"), "/100%");
  EXPECT_EQ(asset_key("/%zz"), "/%zz");
}

}  // namespace
}  // namespace assets
