/*
 * Answers a request URL with a stored file, its MIME type and, for pages, a
 * Content-Security-Policy header. resolve_asset reduces the URL to a decoded path, builds a key
 * from it and tries up to four candidate keys against the AssetTable, the root page last. The
 * first that decodes is typed by content_type, from its bytes and then from the request path's
 * extension; a key ending in ".html" also gets a header from page_policy. Nothing here is kept
 * between calls except buffers in a pool the caller passes.
 */
#include "assets/asset_server.h"

#include <array>
#include <cctype>

#include "base/utf8.h"

namespace assets {
namespace {

constexpr std::string_view kRootPage = "/index.html";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" becomes the byte 0xXY; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "%" in the last two positions fails the i + 2 test and is copied as it is. "%2F" gives 2 *
    // 16 + 15 = 47, the byte "/"; skipping both digits means decoded output is not decoded a
    // second time.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The decoded request path: query and fragment cut, scheme and host of a full URL dropped, one
// trailing "/" removed, percent-decoded.
std::string request_path(std::string_view url) {
  // The cut comes before decoding, so an encoded "%3F" stays in the path as a literal "?".
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos && url.find('/') > scheme) {
    const std::size_t path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return base::lossy_utf8(percent_decode(url));
}

// Joins the non-empty segments, each behind one "/", so doubled separators vanish and a backslash
// separates too: "/a//b\c" gives "/a/b/c". The path arrives decoded, so an encoded "%2F" also
// splits segments. A path of separators alone yields "/".
std::string key_of_path(std::string_view path) {
  if (path.empty())
    path = "index.html";
  else if (path.front() == '/')
    path.remove_prefix(1);
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) key.append("/").append(path.substr(start, end - start));
    start = end + 1;
  }
  return key.empty() ? std::string("/") : key;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view prefix) {
  if (bytes.size() < at + prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[at + i] != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

// The HTML signatures of content sniffing: optional leading white space, one of these tags in
// any case, then a space or ">".
bool looks_like_html(std::span<const std::uint8_t> bytes) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' ||
                               bytes[at] == '\f' || bytes[at] == '\r')) {
    ++at;
  }
  for (std::string_view tag : kTags) {
    // One byte beyond the tag must exist, because the terminator is read there. The terminator
    // also tells apart tags with a common start: "<body>" fails "<B" at the "o" and matches
    // "<BODY".
    if (bytes.size() <= at + tag.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < tag.size() && match; ++i) {
      match = std::toupper(bytes[at + i]) == static_cast<unsigned char>(tag[i]);
    }
    const std::uint8_t next = bytes[at + tag.size()];
    if (match && (next == ' ' || next == '>')) return true;
  }
  return false;
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(bytes, 0, "GIF87a") || starts_with(bytes, 0, "GIF89a")) return "image/gif";
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WEBP")) return "image/webp";
  // The explicit length is needed: a view built from the literal alone would end at the first NUL,
  // be empty and match any content.
  if (starts_with(bytes, 0, std::string_view("\0\0\1\0", 4))) return "image/vnd.microsoft.icon";
  if (starts_with(bytes, 0, "wOFF") || starts_with(bytes, 0, "wOF2"))
    return "application/font-woff";
  if (looks_like_html(bytes)) return "text/html";
  return std::nullopt;
}

std::string_view type_of_extension(std::string_view path) {
  struct Row {
    std::string_view ext, type;
  };
  static constexpr std::array<Row, 17> kTable = {{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  }};
  // The last dot of the whole path counts, even one in a directory: "/v1.2/file" yields "2/file",
  // which no row holds, so the fallback applies. The comparison is case-sensitive.
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = path.substr(dot + 1);
    for (const Row& row : kTable) {
      // The emptiness test keeps a path ending in "." from matching a blank row and getting an
      // empty type.
      if (!row.ext.empty() && row.ext == ext) return row.type;
    }
  }
  return "text/html";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string asset_key(std::string_view request_url) {
  return key_of_path(request_path(request_url));
}

std::string content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  // SVG is markup and may begin like HTML, with a comment for instance, so its type comes from the
  // extension alone.
  if (!ends_with(path, ".svg")) {
    const auto sniffed = sniff(bytes);
    if (sniffed && *sniffed != "text/plain") return std::string(*sniffed);
  }
  return std::string(type_of_extension(path));
}

std::string page_policy(const PolicyMap& policy, const std::vector<ScriptHash>& hashes) {
  // Adds 'self' unless it is already there as a whole word, then the hashes in their given order.
  auto script_sources = [&](std::string sources) {
    bool has_self = false;
    for (std::size_t at = 0; at <= sources.size();) {
      std::size_t end = sources.find(' ', at);
      if (end == std::string::npos) end = sources.size();
      if (std::string_view(sources).substr(at, end - at) == "'self'") has_self = true;
      at = end + 1;
    }
    auto add = [&](std::string_view source) {
      if (!sources.empty()) sources += ' ';
      sources += source;
    };
    if (!has_self) add("'self'");
    for (ScriptHash h : hashes) add(h);
    return sources;
  };
  std::string header;
  bool had_script_src = false;
  auto append = [&](std::string_view name, const std::string& sources) {
    if (!header.empty()) header += "; ";
    header.append(name).append(" ").append(sources);
  };
  for (const auto& [name, sources] : policy) {
    if (name == "script-src") {
      had_script_src = true;
      append(name, script_sources(sources));
    } else {
      append(name, sources);
    }
  }
  // Without script-src, browsers apply default-src to scripts and the hashes would appear in no
  // directive, so one is added even when `hashes` is empty.
  if (!had_script_src) append("script-src", script_sources(""));
  return header;
}

std::optional<ServedAsset> resolve_asset(const AssetTable& table, std::string_view request_url,
                                         const PolicyMap& policy, BufferPool* pool) {
  std::shared_ptr<BufferPool> own_pool;
  if (!pool) {
    // With both limits zero this pool keeps nothing idle. It ends with this call, while the
    // returned bytes hold their own buffer and free it with their last copy.
    own_pool = BufferPool::create(0, 0);
    pool = own_pool.get();
  }
  const std::string path = request_path(request_url);
  const std::string key = key_of_path(path);
  // "/overlay" tries "/overlay", "/overlay.html", "/overlay/index.html" and "/index.html". A
  // candidate that is absent or does not decode gives way to the next.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 std::string(kRootPage)};
  for (const std::string& candidate : candidates) {
    auto bytes = table.get_shared(candidate, *pool);
    if (!bytes) continue;
    ServedAsset served{candidate, std::move(*bytes), {}, std::nullopt};
    // The extension is taken from the request path, not from the candidate that was found.
    served.mime_type = content_type(path, served.bytes);
    if (ends_with(candidate, ".html")) {
      // Hashes are looked up under the key actually served, so a fallback page carries its own
      // inline-script hashes.
      served.content_security_policy = page_policy(policy, table.script_hashes(candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace assets
