// TranscriptionService: the meeting back-end client, the only code that talks to the back end
// about a recording. Four requests below the API base URL, each authenticated with the stored
// user token ("Authorization: Token {}"), each failure an AppError::Transcription whose text
// is a contract; a failure that got an answer carries its HTTP status, one that got none its
// transport kind, and the failure classification (upload_failures.h) reads those, not the text:
//
//   start_transcription_session  POST   {base}/api/meetings/start-stream/       30 s, 4 attempts
//   send_audio_chunk             PATCH  {base}/api/meetings/{id}/stream-chunk/  300 s, 4 attempts
//   process_audio                PATCH  {base}/api/meetings/{id}/process-audio/ 300 s, 1 attempt
//   discard_transcription        DELETE {base}/api/meetings/{id}/               30 s, 1 attempt
//
// Retried requests wait 1 s, 2 s, 4 s between attempts (the base is a setting, for tests), or
// as long as the back end's Retry-After of a 429 or 503 answer asks when that is longer, up to
// kRetryAfterCap; the failure's AppError carries that Retry-After for the callers' own retries.
// The meeting id is put into the URL percent-encoded as one path segment, and an id handed out
// by the back end is accepted only when it is a plain path component (meeting_id.h); any other
// answer counts as a failed attempt. The user token goes only over HTTPS, or over plain HTTP to
// a loopback host; any other base URL is refused before a byte is sent.
//
// The service is built from the shared HTTP client, a token source (the program's reads the
// stored sign-in record afresh for every request: StoredUserToken in auth_service.h) and the
// source of the current API base URL. Each request goes to the base URL its caller passes:
// the chunk sender reads base_url() afresh for every chunk, so a changed setting takes effect
// from the next chunk on; a retry pass reads it once and sends its whole backlog there.
//
// Thread-safe: the service holds only constant handles; calls may overlap. Every call blocks
// the calling thread (a runtime worker or a task's own thread) for the request, its attempts
// and its waits; none touches the recording state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.h"
#include "base/result.h"
#include "platform/http_client.h"

namespace app_lib {

struct SingleAttemptTexts;

inline constexpr const char* kTranscriptionServiceTarget =
    "app_lib::services::transcription_service";
inline constexpr std::string_view kStreamSource = "desktop_recording";

// ---- payloads ------------------------------------------------------------------------------

// The start-stream body: {"stream_source":"desktop_recording"} (compact, 37 bytes).
std::string start_stream_request_json(std::string_view stream_source = kStreamSource);

struct StartStreamResponse {
  std::string transcription_id;
};

// Reads a whole start-stream answer strictly: an object whose member `transcription_id` is a
// string (other members ignored; the member twice fails), or an array of exactly one string;
// nothing but white space after it. The error is the reader's message.
base::Result<StartStreamResponse, std::string> parse_start_stream_response(std::string_view body);

// 16-bit signed little-endian PCM, two bytes per sample: each sample clamped to [-1, 1] (NaN
// gives -1), times 32767, truncated toward zero. One allocation, one pass; never fails.
std::string samples_to_s16le(std::span<const float> samples);

// "404 Not Found"; a code without a standard reason phrase gives "499 <unknown status code>".
std::string status_text(long status);

// True for https URLs and for http URLs whose host is a loopback address (127.0.0.0/8, ::1,
// "localhost"): the only places the user token may be sent.
bool may_carry_user_token(const std::string& base_url);

// {base_url}/api/meetings/{id}/{tail}, with the id as one percent-encoded segment.
std::string meeting_url(std::string_view base_url, std::string_view transcription_id,
                        std::string_view tail);

// The longest a Retry-After of the back end holds a retry back.
inline constexpr std::chrono::seconds kRetryAfterCap{60};

// A Retry-After value in delta-seconds (digits, white space around them allowed); none for
// anything else, an HTTP-date included. Values too large to hold are clamped.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

// The wait before the next attempt: `backoff`, or the back end's Retry-After (capped at
// kRetryAfterCap) when that is longer.
std::chrono::milliseconds retry_wait(std::chrono::milliseconds backoff,
                                     std::optional<std::chrono::seconds> retry_after);

// ---- the client ----------------------------------------------------------------------------

struct TranscriptionTimeouts {
  std::chrono::milliseconds start_session{30'000};
  std::chrono::milliseconds send_chunk{300'000};
  std::chrono::milliseconds process_audio{300'000};
  std::chrono::milliseconds discard{30'000};
  // Wait before attempt n + 1 of a retried request: backoff_base << (n - 1).
  std::chrono::milliseconds backoff_base{1'000};
};

// The stored user token: none while nobody is signed in; the error of a record that cannot be
// loaded.
using UserTokenSource = std::function<base::Result<std::optional<std::string>, AppError>()>;
// The current API base URL (scheme and host, no trailing "/").
using BaseUrlSource = std::function<std::string()>;

class TranscriptionService {
 public:
  TranscriptionService(std::shared_ptr<platform::HttpClient> client, UserTokenSource token_source,
                       BaseUrlSource base_url, TranscriptionTimeouts timeouts = {})
      : client_(std::move(client)),
        token_source_(std::move(token_source)),
        base_url_(std::move(base_url)),
        timeouts_(timeouts) {}

  // The current API base URL, which callers read once per operation and pass on.
  std::string base_url() const { return base_url_(); }
  const TranscriptionTimeouts& timeouts() const { return timeouts_; }

  // Opens a session; the answer's `transcription_id` (a plain path component). Errors:
  // "Failed to load auth data: {}", "No user token available", "Network error after 4
  // attempts: {}", "Failed to start session after 4 attempts, final status: {}", "Failed to
  // parse response after 4 attempts: {}" (the last attempt's kind decides).
  base::Result<std::string, AppError> start_transcription_session(
      const std::string& base_url) const;

  // Uploads one chunk (converted once with samples_to_s16le) as the multipart part "audio"
  // ("audio.raw", "audio/x-raw"). Stops at once on 400, 404, 410, 422. Errors: "Failed to send
  // audio chunk, status: {}", "Request failed: {}", and the two of the token. `stop` ends the
  // waits between attempts and aborts a request under way; the last error is then returned.
  // `idempotency_key` (the meeting id and the chunk's number) goes out as the header
  // "Idempotency-Key" on every attempt, so that the back end can store a repeated chunk once.
  base::Status<AppError> send_audio_chunk(std::span<const float> samples,
                                          const std::string& transcription_id,
                                          const std::string& base_url, std::stop_token stop = {},
                                          const std::string& idempotency_key = {}) const;

  // The same with the samples already converted by samples_to_s16le, so that a caller that
  // tries a chunk several times converts it once.
  base::Status<AppError> send_encoded_chunk(std::string_view pcm,
                                            const std::string& transcription_id,
                                            const std::string& base_url, std::stop_token stop = {},
                                            const std::string& idempotency_key = {}) const;

  // Asks the back end to process the recording; one attempt. Errors: "Failed to finalize
  // recording: {}. Please check your connection and try again.", "Failed to finalize recording
  // (status: {}). Please check your connection and try again.", and the two of the token.
  // `idempotency_key` (the meeting's finalize: "<meeting id>:finalize") goes out as the header
  // "Idempotency-Key", so that a finalize sent again is processed once.
  base::Status<AppError> process_audio(const std::string& transcription_id,
                                       const std::string& base_url,
                                       const std::string& idempotency_key = {}) const;

  // Deletes the meeting; one attempt; any 2xx (204 included) is success. Errors: "Failed to
  // discard recording: {}. Please check your connection and try again.", "Failed to discard
  // recording (status: {}). Please check your connection and try again.", and the two of the
  // token.
  base::Status<AppError> discard_transcription(const std::string& transcription_id,
                                               const std::string& base_url) const;

 private:
  // Loads the stored token afresh and checks that `url` may carry it.
  base::Result<std::string, AppError> user_token(const std::string& url, bool log_failures) const;
  // The one attempt of process_audio and discard_transcription.
  base::Status<AppError> single_attempt(const char* method, const std::string& url,
                                        std::chrono::milliseconds timeout,
                                        const SingleAttemptTexts& texts,
                                        const std::string& idempotency_key = {}) const;

  // Constant after construction.
  const std::shared_ptr<platform::HttpClient> client_;
  const UserTokenSource token_source_;
  const BaseUrlSource base_url_;
  const TranscriptionTimeouts timeouts_;
};

}  // namespace app_lib
