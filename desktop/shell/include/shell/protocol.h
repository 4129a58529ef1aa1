// The program's own origin: a custom URI scheme served by the application's asset handler.
//
// Pages load from "<scheme>://localhost/..." (the scheme is the application's, see
// shell::PageNames). The scheme is registered secure (a secure context, like https) and
// CORS-enabled. Only pages of this origin may invoke commands or
// receive events; a window never navigates elsewhere (such links go to the opener hook).
// The helpers here are pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {

// The own origin's host; its scheme is the application's.
inline constexpr std::string_view kHost = "localhost";

// One request of a window for a resource of the own origin.
struct AssetRequest {
  std::string url;           // the whole URL as requested
  std::string path;          // the path, still percent-encoded, beginning with '/'
  std::string window_label;  // the window whose page asked (empty when unknown)
};

struct AssetResponse {
  int status = 200;
  std::vector<std::uint8_t> body;
  std::string mime_type = "text/html";
  // Extra response headers ("Content-Security-Policy", ...). The shell adds
  // "Access-Control-Allow-Origin" with the own origin itself.
  std::vector<std::pair<std::string, std::string>> headers;
  // Instead of `body`: bytes owned elsewhere, handed to the engine in place, without a copy.
  // They stay valid while `shared_body` lives; the backend lets go of it (on any thread) when
  // the engine has read them, and its deleter may then reuse the buffer.
  std::shared_ptr<const std::uint8_t> shared_body;
  std::size_t shared_size = 0;

  // The body, wherever it is held.
  std::span<const std::uint8_t> bytes() const {
    return shared_body ? std::span<const std::uint8_t>(shared_body.get(), shared_size)
                       : std::span<const std::uint8_t>(body);
  }
};

// Called on the UI thread for every request of the own origin; must not block for long.
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// Opens a URL of another origin in the user's browser (the application provides it).
using ExternalOpener = std::function<void(const std::string& url)>;

// True when `url` is of the own origin `own_origin` ("<scheme>://localhost"): scheme and host
// compared exactly (after lower-casing the scheme and host), no user info, no port.
bool is_own_origin(std::string_view url, std::string_view own_origin);

// The URL a window loads for a configured url: a relative path becomes own_origin + "/" + path
// (one leading '/' dropped); an absolute URL stays.
std::string window_url(std::string_view configured, std::string_view own_origin);

// The origin part ("scheme://host[:port]") of an absolute URL, lower-cased; none if not absolute.
std::optional<std::string> origin_of(std::string_view url);

}  // namespace shell
