/*
 * Sends one HTTP request per `send` call through libcurl and blocks until it ends. Each call sets
 * up its own easy handle, while connections, DNS answers and TLS sessions are cached in `Shared`,
 * used by all calls of one client. During the transfer libcurl calls `on_header`, `on_body` and
 * `on_progress`, which fill the response or stop the transfer. The flags in `BodySink` are looked
 * at before libcurl's result code, because a stop made here comes back as a general error. A
 * status such as 404 is a normal response, not an `HttpError`.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace platform {
namespace {

std::once_flag g_curl_init;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Where the body goes: the response's text, or the request's own sink.
struct BodySink {
  std::string* body;
  const std::function<bool(std::string_view)>* forward;  // none: keep in `body`
  std::uint64_t max;
  std::uint64_t received = 0;
  // These two flags tell the reasons for a stop apart afterwards, since libcurl reports both as
  // the same write error.
  bool exceeded = false;
  bool refused = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t length = size * count;
  // Checked before the bytes are kept, so the body does not grow past `max`: with a limit of 10
  // and 8 received, 2 more pass and 3 more stop the transfer.
  if (sink->received + length > sink->max) {
    sink->exceeded = true;
    return 0;  // stops the transfer
  }
  sink->received += length;
  try {  // nothing may be thrown through libcurl
    if (sink->forward == nullptr) {
      sink->body->append(data, length);
    } else if (!(*sink->forward)(std::string_view(data, length))) {
      sink->refused = true;
      return 0;
    }
  } catch (...) {
    sink->refused = true;
    return 0;
  }
  return length;
}

// Called for one header line at a time, line end included. Names are stored in lower case and
// values trimmed, so "Content-Type: text/html" becomes "content-type" and "text/html". Repeated
// headers stay separate entries in order of arrival.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (redirect, 100-continue)
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    auto value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    auto last = value.find_last_not_of(" \t\r\n");
    headers->emplace_back(lower(line.substr(0, colon)),
                          first == std::string::npos ? "" : value.substr(first, last - first + 1));
  }
  return size * count;
}

HttpError::Kind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return HttpError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpError::Kind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::invalid_url;
    // Also takes the abort that a progress callback asks for.
    default:
      return HttpError::Kind::other;
  }
}

std::string describe(HttpError::Kind kind, CURLcode code, const char* detail) {
  std::string what;
  switch (kind) {
    case HttpError::Kind::timeout:
      what = "operation timed out (timeout)";
      break;
    case HttpError::Kind::connect:
      what = "connection error";
      break;
    case HttpError::Kind::tls:
      what = "TLS error";
      break;
    case HttpError::Kind::invalid_url:
      what = "invalid URL";
      break;
    case HttpError::Kind::too_large:
      what = "answer too large";
      break;
    case HttpError::Kind::other:
      what = "request failed";
      break;
  }
  std::string text = what + ": " + curl_easy_strerror(code);
  // libcurl may leave its error buffer empty; the general text then stands alone.
  if (detail && *detail) text += std::string(" (") + detail + ")";
  return text;
}

using ProgressFn = std::function<bool(std::uint64_t, std::optional<std::uint64_t>)>;

// libcurl gives a total of 0 while the size is unknown, which is passed on as none. A false from
// the callback becomes a nonzero return, which aborts the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  const auto& fn = *static_cast<const ProgressFn*>(user);
  std::optional<std::uint64_t> total;
  if (dltotal > 0) total = static_cast<std::uint64_t>(dltotal);
  return fn(static_cast<std::uint64_t>(dlnow), total) ? 0 : 1;
}

}  // namespace

// `on_header` stores names in lower case, so `name` must be lower case too. The first of several
// equal headers wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Connection cache shared by every request of one client.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the `data` argument libcurl passes to the
  // lock callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // libcurl hands this pointer back to the lock callbacks, so the object must stay at one
    // address as long as the share lives; HttpClient holds it through a pointer.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl does not free a share that an easy handle still uses, so every `send` must have ended
  // before the client is destroyed.
  ~Shared() { curl_share_cleanup(share); }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(Options options, std::unique_ptr<Shared> shared)
    : options_(options), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Options options) {
  CURLcode init = CURLE_OK;
  // The process-wide set-up of libcurl runs once, whichever of the two factories comes first.
  std::call_once(g_curl_init, [&] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return base::Err(std::string(curl_easy_strerror(init)));
  // Zero would make libcurl use its own default wait instead of no wait.
  if (options.connect_timeout && options.connect_timeout->count() <= 0) {
    return base::Err(std::string("connect time-out must be positive"));
  }
  auto shared = std::make_unique<Shared>();
  // The constructor cannot report a failed `curl_share_init`, so its null handle is checked here.
  if (!shared->share) return base::Err(std::string("cannot create the connection cache"));
  return std::shared_ptr<HttpClient>(new HttpClient(options, std::move(shared)));
}

std::shared_ptr<HttpClient> HttpClient::create_default() {
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<HttpClient>(new HttpClient(Options{}, std::make_unique<Shared>()));
}

base::Result<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Err(HttpError{HttpError::Kind::other, "cannot create a request"});
  CURL* h = curl.get();
  HttpResponse response;
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Keeps libcurl from using signals for time-outs, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Any other scheme, such as file, fails with an unsupported-protocol code, which `classify`
  // turns into `invalid_url`.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as a plain 3xx response for the caller to handle.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  // Points into `response` and `request`, which both stay alive for the transfer because `send`
  // blocks.
  BodySink sink{&response.body, request.body_sink ? &request.body_sink : nullptr, request.max_body};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  if (request.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (options_.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout->count()));
  }
  if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
  if (request.on_progress) {
    // libcurl calls the progress function only when NOPROGRESS is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request.on_progress);
  }
  if (request.timeout) {
    // Limits the whole transfer, connecting included, unlike the connect time-out above.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }

  curl_slist* header_list = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    // libcurl copies the string, so the temporary may go at the end of the line.
    header_list = curl_slist_append(header_list, (k + ": " + v).c_str());
    has_content_type = has_content_type || strcasecmp(k.c_str(), "Content-Type") == 0;
  }
  // A request without a body names no type: libcurl would call it a form.
  if (request.body.empty() && request.multipart.empty() && !has_content_type) {
    // A name with nothing after its colon tells libcurl to leave that header out.
    header_list = curl_slist_append(header_list, "Content-Type:");
  }
  // libcurl keeps only a pointer to the list, so the guard frees it after the transfer, on each
  // way out.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(header_list,
                                                                            curl_slist_free_all);
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);

  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
  // HEAD ignores any body, and parts win over `body`. A GET with neither takes no branch, being
  // libcurl's default.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(h));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET" || !request.body.empty()) {
    // The explicit size lets the body contain zero bytes; libcurl reads it in place without a
    // copy. These options make the request a POST, so any other method, such as PUT or a GET with
    // a body, is put back by name.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  // Both flags come before `code`, as `classify` would turn either stop into a bare `other`. For
  // an oversized body the status is added, since the headers had already arrived.
  if (sink.exceeded) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return base::Err(
        HttpError{HttpError::Kind::too_large,
                  fmt::format("answer too large: body over {} bytes", request.max_body), status});
  }
  if (sink.refused) {
    return base::Err(
        HttpError{HttpError::Kind::other, "request failed: the body's receiver stopped it"});
  }
  if (code != CURLE_OK) {
    auto kind = classify(code);
    return base::Err(HttpError{kind, describe(kind, code, error_buffer)});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace platform
