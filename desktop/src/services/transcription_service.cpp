/*
 * Talks to the meeting API of the transcription service: opens a session, uploads audio chunks
 * under the id it got, then has the recording processed or discarded. Requests first obtain the
 * user token through one gate, which refuses it for a URL that is neither HTTPS nor loopback HTTP.
 * Session start and chunk upload repeat failed attempts with growing waits; processing and
 * discarding make a single attempt and leave a repeat to the caller. Failures come back as an
 * AppError whose text is joined, where known, by the HTTP status, the transport kind or the
 * Retry-After time.
 */
#include "services/transcription_service.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "base/runtime.h"
#include "platform/http_client.h"
#include "services/meeting_id.h"
#include "services/recording_service/upload_failures.h"

namespace app_lib {
namespace {

using nlohmann::json;
constexpr const char* kTarget = kTranscriptionServiceTarget;
// Counts the first try as well, so four attempts have at most three waits between them.
constexpr int kAttempts = 4;    // start session and chunk upload
constexpr int kRetryLimit = 3;  // as the chunk upload's debug line names it
// The most of a chunk upload's answer body that is read: its status is all that counts.
constexpr std::uint64_t kChunkAnswerCap = 64u << 10;

// Doubles the wait with each failure: a base of 500 ms gives 500, 1000 and 2000 ms after attempts
// 1, 2 and 3. `failed_attempt` counts from 1; a 0 would shift by a negative amount, which is
// undefined.
std::chrono::milliseconds backoff(std::chrono::milliseconds base, int failed_attempt) {
  return base * (1LL << (failed_attempt - 1));
}

void wait_before_retry(std::chrono::milliseconds wait, int next_attempt, std::stop_token stop) {
  base::log::info(kTarget, "Waiting {}ms before retry attempt {}", wait.count(), next_attempt);
  base::sleep_for(stop, wait);
}

// The request's answer or the client's error.
base::Result<platform::HttpResponse, platform::HttpError> exchange(
    platform::HttpClient& client, const platform::HttpRequest& request) {
  auto sent = client.send(request);
  if (!sent.ok()) return base::Err(sent.error());
  return std::move(sent).value();
}

// The Retry-After of a 429 or 503 answer; other answers' are not a request to wait.
std::optional<std::chrono::seconds> retry_after_of(const platform::HttpResponse& answer) {
  if (answer.status != 429 && answer.status != 503) return std::nullopt;
  const auto value = answer.header("retry-after");
  return value ? parse_retry_after(*value) : std::nullopt;
}

// Any failure to connect is reported as `refused`, whatever its cause; kinds without a counterpart
// here, such as too_large, end up as `other`.
AppError::Transport transport_of(const platform::HttpError& error) {
  switch (error.kind) {
    case platform::HttpError::Kind::timeout:
      return AppError::Transport::timeout;
    case platform::HttpError::Kind::connect:
      return AppError::Transport::refused;
    case platform::HttpError::Kind::tls:
      return AppError::Transport::tls;
    default:
      return AppError::Transport::other;
  }
}

}  // namespace

// ---- payloads ------------------------------------------------------------------------------

std::string start_stream_request_json(std::string_view stream_source) {
  return json{{"stream_source", stream_source}}.dump();
}

// Accepts the id in two shapes, {"transcription_id": "abc"} and the one-element array ["abc"], and
// ignores further fields of an object. Everything else gives an error text and no exception. The
// id's content is not judged here: it may be empty or hold a slash, which
// start_transcription_session checks afterwards.
base::Result<StartStreamResponse, std::string> parse_start_stream_response(std::string_view body) {
  bool top_is_object = false;
  int ids_seen = 0;
  json parsed;
  try {
    parsed = json::parse(body, [&](int depth, json::parse_event_t event, json& v) {
      if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
      // The parsed object keeps one value per key, so a repeated id would go unnoticed later; it
      // has to be counted while parsing. Depth 1 means a key of the outermost object, so the same
      // name inside a nested object does not count.
      if (top_is_object && depth == 1 && event == json::parse_event_t::key &&
          v.get<std::string>() == "transcription_id") {
        ++ids_seen;
      }
      return true;
    });
  } catch (const json::exception& e) {
    return base::Err(std::string(e.what()));
  }
  constexpr const char* kRecord = "struct StartStreamResponse";
  const json* id = nullptr;
  if (parsed.is_object()) {
    if (ids_seen > 1) return base::Err(std::string("duplicate field `transcription_id`"));
    const auto it = parsed.find("transcription_id");
    if (it == parsed.end()) return base::Err(std::string("missing field `transcription_id`"));
    id = &*it;
  } else if (parsed.is_array()) {
    if (parsed.empty()) {
      return base::Err(fmt::format("invalid length 0, expected {} with 1 element", kRecord));
    }
    if (parsed.size() > 1) {
      return base::Err(
          fmt::format("invalid length {}, expected fewer elements in array", parsed.size()));
    }
    id = &parsed[0];
  } else {
    return base::Err(
        fmt::format("invalid type: {}, expected {}", base::describe_json_value(parsed), kRecord));
  }
  // `id` is set by now: the branches above that found no candidate have returned.
  if (!id->is_string()) {
    return base::Err(
        fmt::format("invalid type: {}, expected a string", base::describe_json_value(*id)));
  }
  return StartStreamResponse{id->get<std::string>()};
}

// Turns each float into two bytes, low byte first whatever the host's byte order. The scale is
// 32767 on both sides, so 1.0 becomes 32767 and -1.0 becomes -32767; values outside that range are
// clipped first, because converting an out-of-range float to an integer is undefined.
std::string samples_to_s16le(std::span<const float> samples) {
  std::string out;
  out.resize(samples.size() * 2);
  char* at = out.data();
  for (const float s : samples) {
    // std::fmax lets the non-NaN operand win, so NaN becomes -1.
    const float v = std::fmin(std::fmax(s, -1.0f), 1.0f);
    const float w = std::clamp(v * 32767.0f, -32768.0f, 32767.0f);
    // The cast drops the fraction: 0.5 gives 16383.5, then 16383 (0x3FFF), stored as FF 3F. Going
    // on to the unsigned type lets the high byte of a negative sample be shifted out without sign
    // bits.
    const auto pcm = static_cast<std::uint16_t>(static_cast<std::int16_t>(w));
    *at++ = static_cast<char>(pcm & 0xff);
    *at++ = static_cast<char>(pcm >> 8);
  }
  return out;
}

// Gives the code with its phrase for logs and error texts, such as "413 Payload Too Large"; a code
// outside the table, such as 599, still shows its number.
std::string status_text(long status) {
  static const std::pair<long, const char*> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

// Decides on the parsed URL, not on a prefix of its text, so that a host merely beginning with
// "localhost" does not pass. HTTPS passes for any host, plain HTTP only for this computer. A URL
// that libcurl cannot parse, including one without a scheme, is refused, as is any other scheme.
bool may_carry_user_token(const std::string& base_url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base_url.c_str(), 0) != CURLUE_OK)
    return false;
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    // libcurl allocates the text, so it is copied and given back with curl_free. A part that
    // cannot be read becomes an empty string, which passes none of the tests below.
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw) return std::string();
    std::string text(raw);
    curl_free(raw);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = part(CURLUPART_HOST);
  if (host == "localhost") return true;
  // libcurl gives an IPv6 host in its brackets, while inet_pton wants the bare address.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  // inet_pton reads only a dotted address and looks up no names, so a host name that would resolve
  // to loopback is refused.
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
  // ntohl puts the first byte of the address on top, so the shift leaves just that byte:
  // 0x7F000001 gives 0x7F, which is 127. The whole 127 block is loopback, not one address of it.
  return (ntohl(v4.s_addr) >> 24) == 127;
}

// Reads the form of Retry-After that is a number of seconds. The header's other form, a date,
// holds letters and gives no value, as do a sign, an inner blank and an empty text; the caller
// then uses its own backoff alone.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  constexpr std::int64_t kLargest = 1'000'000'000;  // beyond any cap; keeps the sum in range
  std::int64_t seconds = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    // Limiting after each digit keeps the next multiplication in range however many digits come:
    // the largest intermediate value is 10,000,000,009. For "120" the steps are 1, 12 and 120.
    seconds = std::min(kLargest, seconds * 10 + (c - '0'));
  }
  return std::chrono::seconds(seconds);
}

// The service can lengthen the wait but not shorten it: with a backoff of 2000 ms, a Retry-After
// of 1 s still waits 2000 ms, and a longer one is followed up to kRetryAfterCap. The cap limits
// only what the service asked for, not the backoff.
std::chrono::milliseconds retry_wait(std::chrono::milliseconds backoff,
                                     std::optional<std::chrono::seconds> retry_after) {
  if (!retry_after) return backoff;
  const std::chrono::milliseconds asked =
      std::min<std::chrono::seconds>(*retry_after, kRetryAfterCap);
  return std::max(backoff, asked);
}

// Only the id is encoded, so that it stays one path segment; `base_url` and `tail` go in as they
// are. Id "ab" with tail "stream-chunk/" ends in /api/meetings/ab/stream-chunk/, and an empty tail
// leaves the meeting's own address with its final slash.
std::string meeting_url(std::string_view base_url, std::string_view transcription_id,
                        std::string_view tail) {
  return fmt::format("{}/api/meetings/{}/{}", base_url, encode_path_segment(transcription_id),
                     tail);
}

// ---- the client ----------------------------------------------------------------------------

base::Result<std::string, AppError> TranscriptionService::user_token(const std::string& url,
                                                                     bool log_failures) const {
  // The source is asked on every call and nothing is kept here, so a changed sign-in takes effect
  // with the next request. The attempts of one request share the token they began with.
  auto stored = token_source_();
  if (!stored.ok()) {
    const std::string text = stored.error().to_string();
    if (log_failures)
      base::log::error(kTarget, "Failed to load auth data for transcription session: {}", text);
    return base::Err(AppError::transcription(fmt::format("Failed to load auth data: {}", text)));
  }
  // The load succeeded but nobody is signed in, which is told apart from a failed load.
  if (!*stored) {
    if (log_failures)
      base::log::error(kTarget, "No user token available for transcription session");
    return base::Err(AppError::transcription("No user token available"));
  }
  // Checked before the token leaves this method, so a caller cannot build an Authorization header
  // for a refused URL. It is logged even when `log_failures` is false.
  if (!may_carry_user_token(url)) {
    base::log::error(kTarget, "Refusing to send the user token to {}: only HTTPS or loopback HTTP",
                     url);
    return base::Err(AppError::transcription(
        fmt::format("Refusing to send the user token over an insecure connection to {}", url)));
  }
  return std::move(**stored);
}

// Blocks the calling thread until a usable id arrives or four attempts have failed: at worst four
// request timeouts plus waits of 1, 2 and 4 times the backoff base. A missing or refused token
// ends it before any request is sent.
base::Result<std::string, AppError> TranscriptionService::start_transcription_session(
    const std::string& base_url) const {
  base::log::info(kTarget, "Starting transcription session with up to {} retries...", kAttempts);
  const std::string url = base_url + "/api/meetings/start-stream/";
  auto token = user_token(url, true);
  if (!token.ok()) return base::Err(std::move(token).error());
  base::log::info(kTarget, "Transcription session URL: {}", url);

  std::string failure;
  std::optional<int> last_status;
  std::optional<AppError::Transport> last_transport;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Cleared for each attempt so that the final error describes the last one only: a 503 followed
    // by a timeout must not be reported with status 503.
    last_status.reset();
    last_transport.reset();
    base::log::info(kTarget, "Transcription session attempt {} of {}", attempt, kAttempts);
    base::log::info(kTarget, "Sending start stream request with stream_source: {}", kStreamSource);
    platform::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", "Token " + *token}, {"Content-Type", "application/json"}};
    request.body = start_stream_request_json();
    request.timeout = timeouts_.start_session;
    auto answer = exchange(*client_, request);
    if (answer.ok()) {
      base::log::info(kTarget, "Transcription session response status: {}",
                      status_text(answer->status));
    }
    if (!answer.ok()) {
      base::log::error(kTarget, "Network error starting transcription session on attempt {}: {}",
                       attempt, answer.error().message);
      failure =
          fmt::format("Network error after {} attempts: {}", kAttempts, answer.error().message);
      last_transport = transport_of(answer.error());
    } else if (!answer->success()) {
      // Every failing status is tried again here, 4xx included, unlike in a chunk upload.
      last_status = answer->status;
      base::log::error(kTarget, "Transcription session failed with status {} on attempt {}",
                       status_text(answer->status), attempt);
      failure = fmt::format("Failed to start session after {} attempts, final status: {}",
                            kAttempts, status_text(answer->status));
    } else {
      // A success status is not enough: without a usable id the attempt counts as failed and is
      // repeated. Such a failure has neither a status nor a transport kind, so the final error
      // then carries its text alone.
      auto parsed = parse_start_stream_response(answer->body);
      if (parsed.ok() && !is_plain_path_component(parsed->transcription_id)) {
        // The id becomes a directory name and a URL segment: anything else is refused.
        parsed = base::Err(fmt::format("transcription_id {} is not a plain path component",
                                       json(parsed->transcription_id).dump()));
      }
      if (parsed.ok()) {
        base::log::info(kTarget, "✅ Transcription session started successfully with ID: {}",
                        parsed->transcription_id);
        return std::move(parsed->transcription_id);
      }
      base::log::error(kTarget, "Failed to parse start stream response on attempt {}: {}", attempt,
                       parsed.error());
      failure =
          fmt::format("Failed to parse response after {} attempts: {}", kAttempts, parsed.error());
    }
    // No wait follows the last attempt. The empty stop token can never be triggered, so these
    // waits run their full length.
    if (attempt < kAttempts)
      wait_before_retry(backoff(timeouts_.backoff_base, attempt), attempt + 1, {});
  }
  // The last attempt's failure, as text and, when it had one, as status or transport kind.
  AppError error = AppError::transcription(failure);
  if (last_status) return base::Err(std::move(error).with_http_status(*last_status));
  if (last_transport) return base::Err(std::move(error).with_transport(*last_transport));
  return base::Err(std::move(error));
}

base::Status<AppError> TranscriptionService::send_audio_chunk(
    std::span<const float> samples, const std::string& transcription_id,
    const std::string& base_url, std::stop_token stop, const std::string& idempotency_key) const {
  base::log::debug(kTarget, "Preparing to send audio chunk of size: {} with up to {} retries",
                   samples.size(), kRetryLimit);
  // The samples are encoded once for all attempts. The temporary string lives until the call
  // returns, which keeps the view passed to send_encoded_chunk valid.
  return send_encoded_chunk(samples_to_s16le(samples), transcription_id, base_url, stop,
                            idempotency_key);
}

// Uploads one chunk of 16-bit samples that are already encoded. A 2xx ends the loop with success;
// a status that a repeat would not change returns its error at once; other statuses and transport
// failures are tried again after a wait. `pcm` has to stay valid for the whole call, since each
// attempt copies it anew.
base::Status<AppError> TranscriptionService::send_encoded_chunk(
    std::string_view pcm, const std::string& transcription_id, const std::string& base_url,
    std::stop_token stop, const std::string& idempotency_key) const {
  const std::string url = meeting_url(base_url, transcription_id, "stream-chunk/");
  auto token = user_token(url, false);
  if (!token.ok()) return base::Err(std::move(token).error());

  std::string failure;
  std::optional<int> last_status;
  std::optional<AppError::Transport> last_transport;
  std::optional<std::chrono::seconds> last_retry_after;
  // The last attempt's failure, as text and as data.
  const auto failed = [&]() -> AppError {
    // At most one of status and transport kind is set, because each failure branch below clears
    // the other; the Retry-After time only ever accompanies a status.
    AppError error = last_retry_after
                         ? AppError::transcription(failure).with_retry_after(*last_retry_after)
                         : AppError::transcription(failure);
    if (last_status) return std::move(error).with_http_status(*last_status);
    if (last_transport) return std::move(error).with_transport(*last_transport);
    return error;
  };
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    base::log::debug(kTarget, "Attempt {} of {} to send audio chunk", attempt, kAttempts);
    platform::HttpRequest request;
    request.method = "PATCH";
    request.url = url;
    request.headers = {{"Authorization", "Token " + *token}};
    // The same key goes out with every attempt, so a service that honours it can recognise a chunk
    // it already took when only the answer was lost. An empty key sends no header.
    if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
    request.multipart = {
        {"audio", std::string(pcm), std::string("audio.raw"), std::string("audio/x-raw")}};
    request.timeout = timeouts_.send_chunk;
    // Reports a stop to the client during the transfer; the loop itself looks at the token only
    // between attempts.
    request.on_progress = [stop](std::uint64_t, std::optional<std::uint64_t>) {
      return !stop.stop_requested();
    };
    // Nothing of the answer but its status is used: a long body is cut off unread.
    request.max_body = kChunkAnswerCap;
    auto answer = exchange(*client_, request);
    if (answer.ok() && answer->success()) {
      base::log::debug(kTarget, "Audio chunk sent successfully on attempt {}", attempt);
      return base::ok();
    }
    // The client gave up on the body, but the 2xx status shows that the service took the chunk.
    // Treating this as a failure would upload the same audio again.
    if (!answer.ok() && answer.error().kind == platform::HttpError::Kind::too_large &&
        answer.error().status >= 200 && answer.error().status < 300) {
      base::log::debug(kTarget,
                       "Audio chunk sent successfully on attempt {} (an answer body over {} "
                       "bytes was dropped unread)",
                       attempt, kChunkAnswerCap);
      return base::ok();
    }
    if (answer.ok()) {
      failure = fmt::format("Failed to send audio chunk, status: {}", status_text(answer->status));
      last_status = answer->status;
      last_transport.reset();
      last_retry_after = retry_after_of(*answer);
      base::log::warn(kTarget, "Attempt {} failed: {}", attempt, failure);
      if (recording_service::is_permanent_client_status(answer->status)) {
        base::log::warn(kTarget, "Permanent client status {}, not retrying this upload",
                        status_text(answer->status));
        return base::Err(failed());
      }
      if (recording_service::answers_alike_every_attempt(answer->status)) {
        // Sent again at once it would get the same answer: the delivery decides (a new sign-in,
        // or the chunk set aside once the service refused it the same way several times).
        return base::Err(failed());
      }
    } else {
      failure = fmt::format("Request failed: {}", answer.error().message);
      last_status.reset();
      // A wait asked for by an earlier answer must not stretch this one: after a 503 with
      // Retry-After 10 and then a timeout, the third attempt follows the plain backoff.
      last_retry_after.reset();
      last_transport = transport_of(answer.error());
      base::log::warn(kTarget, "Attempt {} failed: {}", attempt, failure);
    }
    // The token is looked at before the wait, to skip it, and again after it, because the stop may
    // have come meanwhile. A stopped upload returns the last attempt's failure, so its audio still
    // counts as undelivered.
    if (attempt == kAttempts || stop.stop_requested()) break;
    wait_before_retry(retry_wait(backoff(timeouts_.backoff_base, attempt), last_retry_after),
                      attempt + 1, stop);
    if (stop.stop_requested()) break;
  }
  base::log::error(kTarget, "All {} attempts failed, giving up", kAttempts);
  return base::Err(failed());
}

// One attempt of a request without a body whose failures carry the texts of `texts`.
struct SingleAttemptTexts {
  // Used as a format string at run time, so the compiler does not check that it holds exactly one
  // placeholder.
  const char* transport_log;  // "{}": the client's text
  // Has to read on from "Failed to " in the message the caller gets.
  const char* action;         // "finalize recording", "discard recording"
  const char* success_log;
};

// Sends the request once and builds the error from `texts`, its wording meant for the user, who is
// asked to try again. A transport failure carries its kind, a failing status its code and, for 429
// or 503, the wait the service asked for, so a caller can decide on a repeat without reading the
// text.
base::Status<AppError> TranscriptionService::single_attempt(
    const char* method, const std::string& url, std::chrono::milliseconds timeout,
    const SingleAttemptTexts& texts, const std::string& idempotency_key) const {
  auto token = user_token(url, false);
  if (!token.ok()) return base::Err(std::move(token).error());
  platform::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Token " + *token}};
  if (!idempotency_key.empty()) request.headers.emplace_back("Idempotency-Key", idempotency_key);
  request.timeout = timeout;
  auto answer = exchange(*client_, request);
  if (!answer.ok()) {
    base::log::error(kTarget, fmt::runtime(texts.transport_log), answer.error().message);
    return base::Err(
        AppError::transcription(
            fmt::format("Failed to {}: {}. Please check your connection and try again.",
                        texts.action, answer.error().message))
            .with_transport(transport_of(answer.error())));
  }
  if (!answer->success()) {
    const std::string message =
        fmt::format("Failed to {} (status: {}). Please check your connection and try again.",
                    texts.action, status_text(answer->status));
    base::log::error(kTarget, "{}", message);
    AppError error = AppError::transcription(message).with_http_status(answer->status);
    if (const auto after = retry_after_of(*answer)) {
      return base::Err(AppError(std::move(error).with_retry_after(*after)));
    }
    return base::Err(std::move(error));
  }
  base::log::info(kTarget, "{}", texts.success_log);
  return base::ok();
}

// Asks the service to process the uploaded audio, in one attempt. A caller that repeats it after a
// lost answer should pass the same key, which lets the service recognise the repeat.
base::Status<AppError> TranscriptionService::process_audio(
    const std::string& transcription_id, const std::string& base_url,
    const std::string& idempotency_key) const {
  base::log::info(kTarget, "Processing audio after recording for transcription ID: {}",
                  transcription_id);
  return single_attempt("PATCH", meeting_url(base_url, transcription_id, "process-audio/"),
                        timeouts_.process_audio,
                        {"Failed to process audio: {}", "finalize recording",
                         "Audio processing completed successfully"},
                        idempotency_key);
}

base::Status<AppError> TranscriptionService::discard_transcription(
    const std::string& transcription_id, const std::string& base_url) const {
  base::log::info(kTarget, "Discarding transcription with ID: {}", transcription_id);
  // The empty tail addresses the meeting itself and not one of its actions.
  return single_attempt("DELETE", meeting_url(base_url, transcription_id, ""), timeouts_.discard,
                        {"Failed to discard transcription: {}", "discard recording",
                         "Transcription discarded successfully"});
}

}  // namespace app_lib
