#include "assets/asset_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "test_support.h"

namespace assets {
namespace {

namespace fs = std::filesystem;

// Every file of the fixture export, keyed as the table keys it, read straight from disk.
std::map<std::string, std::string> fixture_files() {
  std::map<std::string, std::string> files;
  const fs::path root = PELLIX_FIXTURE_EXPORT;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string key;
    for (const auto& part : fs::relative(entry.path(), root)) key += "/" + part.string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[key] = bytes.str();
  }
  return files;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

TEST(AssetTable, EveryFileIsFoundWithItsBytes) {
  const auto files = fixture_files();
  const AssetTable& table = fixture_table();
  ASSERT_EQ(table.size(), files.size());
  for (const auto& [key, bytes] : files) {
    const auto got = table.get(key);
    ASSERT_TRUE(got) << key;
    EXPECT_EQ(as_text(*got), bytes) << key;
  }
  std::map<std::string, std::string> iterated;
  for (const auto& [key, bytes] : table.iter()) iterated[std::string(key)] = as_text(bytes);
  EXPECT_EQ(iterated, files);
}

TEST(AssetTable, AbsentKeysAreMissed) {
  const AssetTable& table = fixture_table();
  for (std::string_view key :
       {"", "/", "index.html", "/Index.html", "/index.htm", "/index.html/", "/overlay", "/overlay/",
        "//index.html", "/settings/index.txt?x",
        "/_next/static/chunks/app/%28desktop%29/overlay/page.desktop-d72894350e67ed04.js"}) {
    EXPECT_FALSE(table.get(key)) << key;
  }
  // Keys that hash to any entry must still be refused by the stored-key comparison.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(table.contains("/missing-" + std::to_string(i)));
  }
}

// Every hash is recomputed here from the served bytes: the script files' hashes must be the
// global list, and each page's list must follow it with the hashes of its inline scripts.
TEST(AssetTable, ScriptHashesMatchTheServedText) {
  const auto files = fixture_files();
  const AssetTable& table = fixture_table();
  std::vector<std::string> global;
  for (const auto& [key, bytes] : files) {
    if (ends_with(key, ".js")) global.push_back(sha256_source(bytes));
  }
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  const auto for_script = table.script_hashes("/assets/app.js");
  EXPECT_EQ(sorted({for_script.begin(), for_script.end()}), sorted(global));

  int pages = 0;
  for (const auto& [key, bytes] : files) {
    if (!ends_with(key, ".html")) continue;
    ++pages;
    const auto hashes = table.script_hashes(key);
    ASSERT_GE(hashes.size(), global.size()) << key;
    std::vector<std::string> page(hashes.begin() + static_cast<std::ptrdiff_t>(global.size()),
                                  hashes.end());
    std::vector<std::string> expected;
    for (const auto& text : inline_scripts(as_text(*table.get(key))))
      expected.push_back(sha256_source(text));
    EXPECT_EQ(page, expected) << key;
    EXPECT_FALSE(expected.empty()) << key;
  }
  EXPECT_EQ(pages, 5);
  // The root page's empty <script></script> and its external module script carry no hash.
  EXPECT_EQ(table.script_hashes("/index.html").size(), global.size() + 2);
}

TEST(AssetTable, StreamThatDoesNotDecompressIsAbsent) {
  static const std::uint8_t kCorrupt[] = {0x1b, 0xff, 0xff, 0xff, 0x00};
  std::string good(64, '\0');
  std::size_t good_size = good.size();
  const std::string page = "<!doctype html><p>root</p>";
  ASSERT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, page.size(),
                                    reinterpret_cast<const std::uint8_t*>(page.data()), &good_size,
                                    reinterpret_cast<std::uint8_t*>(good.data())));
  const StoredAsset corrupt{"/broken.js", kCorrupt, sizeof kCorrupt, 10};
  const StoredAsset root{"/index.html", reinterpret_cast<const std::uint8_t*>(good.data()),
                         good_size, page.size()};
  // A one-pair map for two keys: find a seed and pair that put them on different entries.
  std::uint64_t seed = 0;
  Displacement pair{0, 0};
  auto slot_of = [&](std::string_view key) {
    return entry_index(key_hashes(key, seed), pair.d1, pair.d2, 2);
  };
  while (slot_of(corrupt.key) == slot_of(root.key)) ++seed;
  const bool corrupt_first = slot_of(corrupt.key) == 0;
  const StoredAsset entries[] = {corrupt_first ? corrupt : root, corrupt_first ? root : corrupt};
  const Displacement pairs[] = {pair};
  const AssetTableData data{seed, pairs, entries, {}, 0, {}, {}};
  const AssetTable table(data);

  EXPECT_TRUE(table.contains("/broken.js"));
  EXPECT_FALSE(table.get("/broken.js"));
  ASSERT_TRUE(table.get("/index.html"));
  int iterated = 0;
  for (const auto& entry : table.iter()) {
    EXPECT_EQ(entry.first, "/index.html");
    ++iterated;
  }
  EXPECT_EQ(iterated, 1);
}

}  // namespace
}  // namespace assets
