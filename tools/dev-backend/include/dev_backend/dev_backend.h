// DevBackend: a local, scriptable stand-in for the meeting-notes back end.
//
// It answers every request the desktop program makes (desktop sign-in, the version check, the
// meeting requests), plus the browser half of the sign-in, for one development user. Each
// meeting's uploaded audio is appended to a 16 kHz mono 16-bit WAV file under the data
// directory, so a run can be listened to afterwards.
//
// Tests drive it through a control surface, in C++ (the methods below) or over HTTP under
// "/__control/": scripted answers per path (a queue used once each, or a persistent override),
// delays, hangs, connection resets, and a record of every request received.
//
// Thread-safety: all public methods may be called from any thread, also while requests are
// being served. start() and stop() must not race each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace dev_backend {

struct DevBackendOptions {
  // Where the meeting WAV files go; created on start(). Must be set.
  std::filesystem::path data_dir;
  // The development user's API token: the user token handed out by a completed sign-in and the
  // browser session's token. Requests carry it as "Authorization: Token <dev_token>" (or, for
  // browser requests, the cookie kDevSessionCookie=<dev_token>).
  std::string dev_token = "pellix-dev-token";
  // The web application's base URL; the approval page address of a sign-in is formed from it.
  std::string web_app_base_url = "http://127.0.0.1:3118";
  // Origins allowed to call the API from a page (CORS).
  std::vector<std::string> allowed_origins{"pellix-app://localhost", "http://127.0.0.1:3118"};
  // Lowest supported program version, answered by the version check.
  std::string min_version = "1.0.0";
  // The development user's profile feature flags.
  std::map<std::string, bool> feature_flags{{"ask_pellix_panel", true}};
  // Lifetime of a one-time desktop sign-in code.
  std::chrono::seconds desktop_code_lifetime{600};
  // How long a finalized or uploaded meeting stays "processing" before it reads "completed";
  // unset: until complete_processing() (or its control request) ends it.
  std::optional<std::chrono::seconds> processing_time;
  // The transcript a completed meeting shows when none was given for it; empty: none.
  std::string default_transcript;
  // Receives one line per request served (method, path without query, status); may be empty.
  // Called on server threads.
  std::function<void(const std::string&)> log;
};

inline constexpr const char* kDevSessionCookie = "pellix_dev_session";
// The web host's path of the authorisation addresses that connecting a calendar or an
// integration hands out ("?flow=<id>").
inline constexpr const char* kDevAuthorizePath = "/__dev/authorize";

// What the server does with a request whose path matches a script.
struct ScriptedResponse {
  enum class Action {
    respond,  // answer `status` with `body` (after `delay`)
    pass,     // wait `delay`, then answer as the back end normally would
    hang,     // never answer; the connection is reset on release_hangs() or stop()
    held,     // wait for the next release_hangs(), then answer as the back end normally would
    reset,    // reset the connection (TCP RST) without answering (after `delay`)
    store_then_reset,  // handle the request as usual (a chunk is stored), then reset the
                       // connection instead of answering: an answer lost on the way
  };
  Action action = Action::respond;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Extra headers of a `respond` answer ("Retry-After" ...).
  std::vector<std::pair<std::string, std::string>> headers = {};

  static ScriptedResponse respond(int status, std::string body,
                                  std::string content_type = "application/json") {
    return {Action::respond, status, std::move(body), std::move(content_type), {}};
  }
  ScriptedResponse&& with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
  static ScriptedResponse pass(std::chrono::milliseconds delay) {
    return {Action::pass, 200, {}, {}, delay};
  }
  static ScriptedResponse hang() { return {Action::hang, 200, {}, {}, {}}; }
  static ScriptedResponse held() { return {Action::held, 200, {}, {}, {}}; }
  static ScriptedResponse reset() { return {Action::reset, 200, {}, {}, {}}; }
  static ScriptedResponse store_then_reset() { return {Action::store_then_reset, 200, {}, {}, {}}; }
};

// One request as received, before any scripted action.
struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw query text after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t body_size = 0;
  std::string body;  // the body itself when it is not multipart and at most 64 KiB
  struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::size_t size = 0;
  };
  std::vector<Part> parts;              // multipart parts, ordered by name
  std::optional<std::string> scripted;  // the scripted action applied, if any
};

struct MeetingInfo {
  std::string transcription_id;
  std::filesystem::path wav_path;
  std::uint64_t pcm_bytes = 0;  // bytes of 16-bit samples in the WAV's data chunk
  int chunks = 0;
  bool processed = false;     // process-audio was received
  int finalize_requests = 0;  // process-audio requests received for the meeting
  // Chunks whose "Idempotency-Key" had been stored already: answered as stored, not appended.
  int repeated_chunks = 0;
  // What the meeting pages show. `wav_path` is an upload's audio file as stored, whatever its
  // kind.
  std::string source = "desktop_recording";  // or "upload"
  std::string title;
  std::int64_t created_at_ms = 0;  // Unix time
  // When processing began: process-audio, a finalize elsewhere, or the upload.
  std::optional<std::int64_t> processing_since_ms;
  bool completed = false;  // processing ended
  std::optional<std::string> transcript;
  std::optional<double> upload_seconds;  // an upload's length, when its kind tells it
};

class DevBackend {
 public:
  explicit DevBackend(DevBackendOptions options);
  ~DevBackend();  // stops the server
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // Binds 127.0.0.1:`port` (0 = an ephemeral port) and serves on a thread of its own.
  // Returns the bound port. Throws std::runtime_error when binding fails or it already runs.
  int start(int port = 0);
  // Wakes hung requests, stops serving and joins the server thread. Idempotent.
  void stop();
  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  const DevBackendOptions& options() const { return options_; }

  // --- control surface ---
  // Queues `response` for the next request whose path matches `path_pattern` ("*" matches any
  // run of characters other than "/"); queued answers are used once each, in order, before any
  // persistent override.
  void script(const std::string& path_pattern, ScriptedResponse response);
  // Sets the answer for every request matching `path_pattern` until cleared.
  void set_override(const std::string& path_pattern, ScriptedResponse response);
  void clear_scripts();
  // Lets every hung request go (their connections are reset) and every held one on (answered).
  void release_hangs();
  std::vector<RecordedRequest> requests() const;
  void clear_requests();
  std::vector<MeetingInfo> meetings() const;
  std::optional<MeetingInfo> meeting(const std::string& transcription_id) const;
  // Forgets scripts, records, sign-in codes and meetings (their WAV files stay on disk) and
  // releases hangs.
  void reset();

  // Marks a meeting as finalized from another device: its status reads "processing".
  void finalize_elsewhere(const std::string& transcription_id);
  // Gives a meeting its transcript text. False for an unknown meeting.
  bool set_transcript(const std::string& transcription_id, std::string text);
  // Ends a processing meeting's processing: its status reads "completed". False for an unknown
  // meeting or one that was not finalized.
  bool complete_processing(const std::string& transcription_id);
  // Opens an authorisation address of a calendar or integration connection by its flow id:
  // the user's consent at the provider, given at once, so the connection is made. Each address
  // opens once, within 10 minutes. Answers the HTTP status and the HTML page the browser shows.
  std::pair<int, std::string> open_authorization(const std::string& flow_id);

  static nlohmann::json to_json(const RecordedRequest& request);
  static nlohmann::json to_json(const MeetingInfo& meeting);
  // Reads the control form of a script: {"action","status","body" (text or any JSON value),
  // "content_type","delay_ms"}. Throws std::invalid_argument on a malformed one.
  static ScriptedResponse scripted_response_from_json(const nlohmann::json& value);

 private:
  struct Meeting;
  struct DesktopCode {
    std::chrono::steady_clock::time_point expires_at;
    bool approved = false;
  };
  struct ScriptRule {
    std::string pattern;
    std::vector<ScriptedResponse> queue;  // front = next
    std::optional<ScriptedResponse> persistent;
  };

  void dispatch(const httplib::Request& req, httplib::Response& res);
  void handle_control(const httplib::Request& req, httplib::Response& res);
  void handle_api(const httplib::Request& req, httplib::Response& res);
  // Runs a scripted action; returns false when the normal handling is to follow (pass).
  bool apply_script(const ScriptedResponse& script, const httplib::Request& req,
                    httplib::Response& res);
  void apply_cors(const httplib::Request& req, httplib::Response& res) const;
  std::optional<ScriptedResponse> take_script(const std::string& path);
  // Waits until `deadline` (or forever) unless hangs are released or the server stops; returns
  // true when it was woken early.
  bool wait_interruptible(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Waits for a release after `generation` (true) or the server's stop (false).
  bool wait_for_release(std::uint64_t generation);
  bool has_session(const httplib::Request& req, bool allow_cookie) const;

  void desktop_request(httplib::Response& res);
  void desktop_status(const httplib::Request& req, httplib::Response& res);
  void desktop_approve(const httplib::Request& req, httplib::Response& res);
  void users_me(const httplib::Request& req, httplib::Response& res);
  void version_check(const httplib::Request& req, httplib::Response& res);
  void start_stream(const httplib::Request& req, httplib::Response& res);
  void stream_chunk(const std::string& id, const httplib::Request& req, httplib::Response& res);
  void process_audio(const std::string& id, httplib::Response& res);
  void delete_meeting(const std::string& id, httplib::Response& res);

  // pages_api.cpp: meeting status and sharing, the chats of the Ask panel. Each answers
  // whether it handled the request.
  struct PagesState;
  bool handle_pages_api(const httplib::Request& req, httplib::Response& res);
  bool handle_pages_control(const httplib::Request& req, httplib::Response& res);
  PagesState& pages_state();  // mutex_ held
  // meetings_api.cpp: the meetings list, a meeting's page and status, the audio upload, and
  // the meetings kept in the data directory across restarts ("meetings.json").
  bool handle_meetings_api(const httplib::Request& req, httplib::Response& res);
  bool handle_meetings_control(const httplib::Request& req, httplib::Response& res);
  void load_meetings();  // before serving; throws std::runtime_error on an unreadable store
  void save_meetings();  // mutex_ held; throws std::runtime_error when it cannot be written
  std::string status_of(const MeetingInfo& info) const;

  // ask_api.cpp: the Ask chat's sending (plain and as a streamed agent run), stopping a run and
  // deleting a chat, on the chats of pages_api.cpp.
  bool handle_ask_api(const httplib::Request& req, httplib::Response& res);

  // integrations_api.cpp: the integration registry and the calendar, their connection
  // requests, and the profile's calendar flag.
  struct IntegrationsState;
  bool handle_integrations_api(const httplib::Request& req, httplib::Response& res);
  IntegrationsState& integrations_state();       // mutex_ held
  void add_calendar_flag(nlohmann::json& user);  // takes mutex_
  // attachments_arcade_api.cpp: the Ask chat's file attachments and the confirmation of a
  // tool-authorisation flow.
  bool handle_attachments_arcade_api(const httplib::Request& req, httplib::Response& res);

  // Constant after construction.
  const DevBackendOptions options_;
  const std::unique_ptr<httplib::Server> server_;

  // Owned by start()/stop().
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  // Protected by mutex_.
  std::condition_variable wake_;
  std::uint64_t release_generation_ = 0;
  bool stopping_ = false;
  std::vector<ScriptRule> rules_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, DesktopCode> desktop_codes_;
  std::map<std::string, std::unique_ptr<Meeting>> meetings_;
  std::shared_ptr<PagesState> pages_;                // made on first use
  std::shared_ptr<IntegrationsState> integrations_;  // made on first use
};

// WebHost: serves a static export of the web application from a directory, the way a static
// host does: the file itself, else ROUTE/index.html, else 404 with /404.html. With `authorize`,
// the path kDevAuthorizePath stands for the providers' consent pages and is answered by it
// (DevBackend::open_authorization).
// Thread-safety: as DevBackend.
class WebHost {
 public:
  using Authorize = std::function<std::pair<int, std::string>(const std::string& flow_id)>;
  WebHost(std::filesystem::path root, std::function<void(const std::string&)> log = {},
          Authorize authorize = {});
  ~WebHost();
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // Binds 127.0.0.1:`port` (0 = ephemeral); returns the bound port; throws on failure.
  int start(int port = 0);
  void stop();

 private:
  void serve(const httplib::Request& req, httplib::Response& res) const;

  const std::filesystem::path root_;
  const std::function<void(const std::string&)> log_;
  const Authorize authorize_;
  const std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace dev_backend
