// HttpClient: the program's HTTP client over libcurl (TLS, JSON bodies, multipart bodies,
// per-request time-outs).
//
// Thread-safe: one client may be used by any number of threads at once; each request runs on
// the calling thread and blocks it until the answer, an error or the request's time-out.
// Connections are reused across requests through a shared connection cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace platform {

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// The largest answer body a request takes by default (JSON answers); a longer one fails the
// request with kind `too_large` as soon as it passes the cap.
inline constexpr std::uint64_t kDefaultMaxBody = 4u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                      // sent as is when not empty
  std::vector<MultipartPart> multipart;  // when not empty, the body is multipart/form-data
  // Bounds the whole request; none means only the client's connect time-out applies.
  std::optional<std::chrono::milliseconds> timeout;
  // Called on the requesting thread as the answer's body arrives, with the bytes received so
  // far and the announced total (none when the server sent no length). Returning false aborts
  // the request (an error of kind `other`).
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // The cap on the body as received (after any decoding).
  std::uint64_t max_body = kDefaultMaxBody;
  // When set, the answer's body is handed to it piece by piece as it arrives, on the
  // requesting thread, instead of being kept in HttpResponse::body (which stays empty). It gets
  // the body of any status; `max_body` still bounds the total. Returning false aborts the
  // request with an error of kind `other` (the sink knows and keeps its own reason).
  std::function<bool(std::string_view piece)> body_sink;
  // Whether the server may send the body compressed for transparent decoding. Off for
  // packages: a small compressed transfer must not grow into a huge body in memory.
  bool accept_compressed = true;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  bool success() const { return status >= 200 && status < 300; }
  // First header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind { timeout, connect, tls, invalid_url, too_large, other };
  Kind kind = Kind::other;
  // Lower-case words from libcurl ("timeout", "connection" ...) appear in the text, so that
  // callers that classify by text can.
  std::string message;
  // The answer's status when its head had arrived before the failure (a body past the cap),
  // else 0.
  long status = 0;
};

class HttpClient {
 public:
  struct Options {
    // Bounds only the setting-up of a connection. None: the library's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // A PEM file of certificate authorities to trust in place of the system's (tests use it
    // for a loopback server's own certificate). None: the system's store.
    std::optional<std::string> ca_file = std::nullopt;
  };

  // Fails when the HTTP library cannot be initialised with these options.
  static base::Result<std::shared_ptr<HttpClient>, std::string> create(Options options);
  // A client with the library's defaults; never fails.
  static std::shared_ptr<HttpClient> create_default();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  base::Result<HttpResponse, HttpError> send(const HttpRequest& request) const;

  const Options& options() const { return options_; }

 private:
  struct Shared;
  HttpClient(Options options, std::unique_ptr<Shared> shared);
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace platform
