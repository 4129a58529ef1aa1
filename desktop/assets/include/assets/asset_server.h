// The serving layer of the program's own origin: turns a window's request into the file's
// bytes, its content type and, for a page, the Content-Security-Policy header value.
//
// Thread-safety: the free functions are pure; an AssetServer may serve from any thread at once
// (its decode buffers come from a thread-safe pool). Each answer owns its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_table.h"

namespace assets {

// The configured policy: directive name to its sources, separated by single spaces
// ({"default-src", "'self'"}, ...). The order of the directives is kept in the header.
using PolicyMap = std::vector<std::pair<std::string, std::string>>;

struct ServedAsset {
  std::string key;    // the asset found, after the fallbacks
  SharedBytes bytes;  // decompressed for this request
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // set for pages (keys ending in ".html")
};

// The asset key a request path names: query and fragment cut off, one trailing "/" removed,
// percent-decoded (invalid UTF-8 replaced), "/" and "\" both separating parts, empty parts
// dropped; the empty path names "/index.html".
std::string asset_key(std::string_view request_url);

// The content type of `bytes` served for `request_path`: recognised from the content unless
// the path ends in ".svg", otherwise (or when that gives nothing) by the path's extension;
// "text/html" when nothing matches.
std::string content_type(std::string_view request_path, std::span<const std::uint8_t> bytes);

// The Content-Security-Policy header value of a page: `policy` with "'self'" and then
// `hashes` added to "script-src" (created when absent), directives joined with "; ".
std::string page_policy(const PolicyMap& policy, const std::vector<ScriptHash>& hashes);

// What the program's origin answers to `request_url` (a path such as "/overlay/?x=1", or a full
// URL of the origin): the first of the key, the key + ".html", the key + "/index.html" and the
// root page "/index.html" that is present and decompresses. Nothing only when the table has no
// usable root page. The bytes are decoded into a buffer of `pool` (a fresh one when none).
std::optional<ServedAsset> resolve_asset(const AssetTable& table, std::string_view request_url,
                                         const PolicyMap& policy, BufferPool* pool = nullptr);

// A table and the configured policy together, as the custom-scheme handler uses them.
class AssetServer {
 public:
  AssetServer(const AssetTable& table, PolicyMap policy)
      : table_(table), policy_(std::move(policy)), pool_(BufferPool::create()) {}

  // Decoded into a reused buffer, which goes back to the server's pool once the answer's bytes
  // are let go.
  std::optional<ServedAsset> serve(std::string_view request_path) const {
    return resolve_asset(table_, request_path, policy_, pool_.get());
  }
  const BufferPool& pool() const { return *pool_; }

 private:
  const AssetTable& table_;  // constant after construction; outlives the server
  const PolicyMap policy_;
  const std::shared_ptr<BufferPool> pool_;
};

}  // namespace assets
