// Helpers shared by the asset tests: an independent SHA-256 script hash, the inline scripts of a
// page found with a regular expression, and the fixture table packed at build time.
#pragma once

#include <openssl/evp.h>

#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.h"

namespace assets {
namespace generated {
extern const AssetTableData fixture;
}

inline const AssetTable& fixture_table() {
  static const AssetTable table(generated::fixture);
  return table;
}

inline std::string as_text(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

// "'sha256-<base64>'" computed with OpenSSL directly.
inline std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, text.data(), text.size());
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  std::string b64(4 * ((size + 2) / 3) + 1, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                      digest, static_cast<int>(size))));
  return "'sha256-" + b64 + "'";
}

// The non-empty inline scripts of `html`, in order, with line breaks normalised the way the
// browser's parser does before it hashes them.
inline std::vector<std::string> inline_scripts(const std::string& html) {
  static const std::regex kScript(R"(<script\b[^>]*>([\s\S]*?)</script\s*>)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kScript);
       it != std::sregex_iterator(); ++it) {
    std::string text = (*it)[1].str();
    text = std::regex_replace(text, std::regex("\r\n?"), "\n");
    if (!text.empty()) out.push_back(text);
  }
  return out;
}

}  // namespace assets
