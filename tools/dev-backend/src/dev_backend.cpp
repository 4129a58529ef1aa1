/*
 * Serves a development HTTP back end on the loopback address, whose answers can be replaced by
 * scripts so that a client meets delays, errors and broken connections. start() binds the port and
 * runs the server loop on its own thread; dispatch() then receives each request, sends control
 * paths to handle_control(), and for the rest takes a script, records the request and either plays
 * the script or calls handle_api(). The script rules, recorded requests, sign-in codes and
 * meetings are shared by the worker threads and guarded by mutex_. Waiting requests sleep on
 * wake_, which stop() and release_hangs() signal after changing the state that the waiters test.
 */
#include "dev_backend/dev_backend.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <stdexcept>

#include "meeting_record.h"
#include "wav_file.h"

namespace dev_backend {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies up to and including 65536 bytes are recorded in full; a larger one leaves only its size
// in the record.
constexpr std::size_t kRecordedBodyLimit = 64 * 1024;
// Also the prefix has_session() looks for in Content-Type, so it must stay without parameters for
// "application/json; charset=utf-8" to match.
constexpr const char* kJson = "application/json";

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void detail(httplib::Response& res, int status, const std::string& text) {
  answer(res, status, {{"detail", text}});
}

// "*" matches any run of characters other than "/".
bool glob_match(std::string_view pattern, std::string_view text) {
  // The pattern has to cover the whole text: once it is used up, leftover text is a mismatch, so
  // "/api" does not match "/api/x".
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0;; ++i) {
      if (glob_match(pattern.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob_match(pattern.substr(1), text.substr(1));
}

// Each byte becomes two digits, so random_hex(32) gives 64 characters.
std::string random_hex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    // Only the low eight bits are kept, so both b >> 4 and b & 0xF stay within the sixteen digits.
    const auto b = rd() & 0xFF;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string new_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // A UUID's text is 36 characters, plus the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// Gives the name stored in a recorded request. The names equal those scripted_response_from_json()
// reads, except "held", which that parser rejects.
std::string action_name(ScriptedResponse::Action action) {
  switch (action) {
    case ScriptedResponse::Action::respond:
      return "respond";
    case ScriptedResponse::Action::pass:
      return "pass";
    case ScriptedResponse::Action::hang:
      return "hang";
    case ScriptedResponse::Action::held:
      return "held";
    case ScriptedResponse::Action::reset:
      return "reset";
    case ScriptedResponse::Action::store_then_reset:
      return "store_then_reset";
  }
  return "respond";
}

// "1.2.3" (optionally followed by "-..." or "+...") to its numbers; nullopt when malformed.
std::optional<std::vector<long>> parse_version(std::string text) {
  // Cutting the suffix makes a pre-release equal to its release: "1.4.0-beta.2" is read as
  // "1.4.0". Without a suffix the search gives npos and the text stays whole.
  text = text.substr(0, text.find_first_of("-+"));
  // Nine digits at most keep each number below 2^31, so strtol cannot overflow even where long has
  // 32 bits.
  static const std::regex kShape(R"(\d{1,9}(\.\d{1,9}){0,3})");
  if (!std::regex_match(text, kShape)) return std::nullopt;
  std::vector<long> parts;
  // For "1.22" the first round finds the dot at 1 and stores 1; the second finds none, takes the
  // text's length 4 as the end and stores 22; at is then 5 and the loop stops.
  for (std::size_t at = 0; at <= text.size();) {
    const auto dot = std::min(text.find('.', at), text.size());
    parts.push_back(std::strtol(text.substr(at, dot - at).c_str(), nullptr, 10));
    at = dot + 1;
  }
  // Vectors compare element by element and a shorter one that is a prefix counts as less, so
  // without the padding "1.2" would rank below "1.2.0".
  parts.resize(4, 0);
  return parts;
}

// The one text member `desktop_auth_token` of a JSON object body, or nullopt.
std::optional<std::string> desktop_token_of(const httplib::Request& req) {
  // The last argument turns off exceptions: malformed text yields a discarded value, which is no
  // object and so ends in nullopt like a missing member.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("desktop_auth_token") ||
      !body["desktop_auth_token"].is_string())
    return std::nullopt;
  return body["desktop_auth_token"].get<std::string>();
}

// Collects the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch is. Only a difference in length returns early.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Returns the port in host byte order, as the request carries it. Other families give -1, which is
// no port number, so reset_connection() passes over their sockets.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// Resets the TCP connection `req` arrived on, so that the client sees ECONNRESET without an
// answer. The server library does not expose the socket, so it is found among this process's
// descriptors by its two ports. connect(AF_UNSPEC) disconnects the socket with a RST while the
// descriptor stays open, so the library still owns and closes it; its own write of the
// response then fails quietly.
void reset_connection(const httplib::Request& req) {
  // Without /proc the function does nothing, and the response then goes out as usual.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    // Other threads' descriptors are only queried; a non-socket fails getsockname.
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // A listening socket has no peer, so getpeername fails for it and the server's own listener is
    // left alone.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      continue;
    // The local port is the same for all connections to this server; the remote one tells them
    // apart. If the client lives in this same process, its end of the connection has the two ports
    // the other way round and does not match.
    if (port_of(local) != req.local_port || port_of(peer) != req.remote_port) continue;
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)connect(fd, &unspec, sizeof unspec);
    break;
  }
  closedir(dir);
}

json dev_user(const std::map<std::string, bool>& flags) {
  return {{"id", 1},
          {"email", "dev@pellix.local"},
          {"first_name", "Dev"},
          {"last_name", "User"},
          {"feature_flags", flags}};
}

}  // namespace

// Only sets up the server and its routes; no port is bound and no thread is started until start().
DevBackend::DevBackend(DevBackendOptions options)
    : options_(std::move(options)), server_(std::make_unique<httplib::Server>()) {
  if (options_.data_dir.empty()) throw std::invalid_argument("DevBackend needs a data directory");
  // A request that is delayed, held or hanging occupies its worker for the whole wait, so the pool
  // size bounds how many can wait while others are still served. The library takes ownership of
  // the pool.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_timeout(1);  // bounds how long stop() waits for idle connections
  // An uploaded meeting's audio file is the largest body (the pages take up to 200 MB).
  server_->set_payload_max_length(256 * 1024 * 1024);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    dispatch(req, res);
  };
  // The server library expects a body on every POST, PUT, PATCH and DELETE and refuses one that
  // has neither Content-Length nor chunked encoding, which is how libcurl sends a body-less
  // PATCH or DELETE. These methods therefore read their body themselves, and only when the
  // request announces one.
  const auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    // The request arrives as const with its body unread, so the body is gathered into a copy.
    // dispatch() thus sees a filled request whichever method was used, with an empty body when
    // none was announced.
    httplib::Request full = req;
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      if (req.is_multipart_form_data()) {
        // Points to the part whose header came last; the second callback appends each piece of
        // data there. Parts with the same name are kept side by side, and adding one leaves
        // earlier entries in place.
        auto part_at = full.files.end();
        reader(
            [&](const httplib::MultipartFormData& part) {
              part_at = full.files.emplace(part.name, part);
              return true;
            },
            [&](const char* data, std::size_t size) {
              if (part_at != full.files.end()) part_at->second.content.append(data, size);
              return true;
            });
      } else {
        reader([&](const char* data, std::size_t size) {
          full.body.append(data, size);
          return true;
        });
      }
    }
    dispatch(full, res);
  };
  server_->Get(".*", handler);
  server_->Options(".*", handler);
  server_->Post(".*", with_body);
  server_->Put(".*", with_body);
  server_->Patch(".*", with_body);
  server_->Delete(".*", with_body);
  if (options_.log) {
    server_->set_logger(
        [log = options_.log](const httplib::Request& req, const httplib::Response& res) {
          log(req.method + " " + req.path + " -> " + std::to_string(res.status));
        });
  }
}

// The thread runs on server_, so it has to be joined before the members go; destroying a
// std::thread that is still joinable would also end the process.
DevBackend::~DevBackend() { stop(); }

// Port 0 picks any free port, and the return value is the port really bound. Throws when the
// server already runs or the port cannot be bound.
int DevBackend::start(int port) {
  if (thread_.joinable()) throw std::runtime_error("DevBackend already runs");
  std::filesystem::create_directories(options_.data_dir);
  // Done before the server thread exists, so no request can see the table before the stored
  // meetings are in it.
  load_meetings();
  // The two calls report failure differently, one with a negative port and the other with false;
  // both are brought to a value that is not positive.
  const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                              : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  port_ = bound;
  {
    // While stopping_ is true every wait returns at once, so a flag left over from an earlier
    // stop() would cut delays and hangs short.
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the server loop runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

// The flag is set and the waiters are woken before the join, because the server loop ends only
// after its workers have finished, and a worker asleep in a hang would never finish. A second call
// finds no joinable thread and changes nothing. It must not be called from a request handler,
// which would wait for itself.
void DevBackend::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string DevBackend::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// --- control surface ---

void DevBackend::script(const std::string& path_pattern, ScriptedResponse response) {
  // One rule exists for each distinct pattern text, and repeated calls append to its queue. The
  // responses are used up in the order they were added, one for each matching request.
  std::lock_guard lock(mutex_);
  auto rule = std::find_if(rules_.begin(), rules_.end(),
                           [&](const ScriptRule& r) { return r.pattern == path_pattern; });
  if (rule == rules_.end()) rule = rules_.insert(rules_.end(), ScriptRule{path_pattern, {}, {}});
  rule->queue.push_back(std::move(response));
}

// Sets the answer a rule gives whenever no queued response matches. It stays until it is replaced
// or the rules are cleared.
void DevBackend::set_override(const std::string& path_pattern, ScriptedResponse response) {
  std::lock_guard lock(mutex_);
  auto rule = std::find_if(rules_.begin(), rules_.end(),
                           [&](const ScriptRule& r) { return r.pattern == path_pattern; });
  if (rule == rules_.end()) rule = rules_.insert(rules_.end(), ScriptRule{path_pattern, {}, {}});
  rule->persistent = std::move(response);
}

// A request that has already taken its script works on its own copy, so clearing the rules does
// not end a wait in progress.
void DevBackend::clear_scripts() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

// Advances a counter instead of setting a flag: a waiter goes on when the number differs from the
// one it noted, and a request that notes the new number waits for the next release. Nothing has to
// be set back afterwards.
void DevBackend::release_hangs() {
  {
    std::lock_guard lock(mutex_);
    ++release_generation_;
  }
  wake_.notify_all();
}

// Returns a copy, so the caller can go through it while new requests are still being recorded.
std::vector<RecordedRequest> DevBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void DevBackend::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<MeetingInfo> DevBackend::meetings() const {
  std::lock_guard lock(mutex_);
  std::vector<MeetingInfo> out;
  for (const auto& [id, m] : meetings_) out.push_back(m->info);
  return out;
}

std::optional<MeetingInfo> DevBackend::meeting(const std::string& transcription_id) const {
  std::lock_guard lock(mutex_);
  const auto it = meetings_.find(transcription_id);
  if (it == meetings_.end()) return std::nullopt;
  return it->second->info;
}

// The tables are emptied under one lock, so no request sees half of the reset. Hangs are released
// after the block because release_hangs() takes mutex_ itself.
void DevBackend::reset() {
  {
    std::lock_guard lock(mutex_);
    rules_.clear();
    requests_.clear();
    desktop_codes_.clear();
    meetings_.clear();
    pages_.reset();
    integrations_.reset();
    // Called with mutex_ held, here and at its other uses in this file, right after the change it
    // is to store.
    save_meetings();
  }
  release_hangs();
}

// Headers become an array of pairs, not an object, so that a header sent twice shows up twice.
json DevBackend::to_json(const RecordedRequest& r) {
  json headers = json::array();
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  json parts = json::array();
  for (const auto& p : r.parts)
    parts.push_back({{"name", p.name},
                     {"filename", p.filename},
                     {"content_type", p.content_type},
                     {"size", p.size}});
  return {{"method", r.method},       {"path", r.path},
          {"query", r.query},         {"headers", headers},
          {"body_size", r.body_size}, {"body", r.body},
          {"parts", parts},           {"scripted", r.scripted ? json(*r.scripted) : json(nullptr)}};
}

json DevBackend::to_json(const MeetingInfo& m) {
  return {{"transcription_id", m.transcription_id},
          {"wav_path", m.wav_path.string()},
          {"pcm_bytes", m.pcm_bytes},
          {"chunks", m.chunks},
          {"processed", m.processed},
          {"finalize_requests", m.finalize_requests},
          {"repeated_chunks", m.repeated_chunks}};
}

// Reads a script with defaults for what is missing: without "action" and "status" it answers at
// once with 200. Bad input throws, and handle_control() turns that into a 400.
ScriptedResponse DevBackend::scripted_response_from_json(const json& v) {
  if (!v.is_object()) throw std::invalid_argument("a script is a JSON object");
  ScriptedResponse r;
  const std::string action = v.value("action", "respond");
  if (action == "respond")
    r.action = ScriptedResponse::Action::respond;
  else if (action == "pass")
    r.action = ScriptedResponse::Action::pass;
  else if (action == "hang")
    r.action = ScriptedResponse::Action::hang;
  else if (action == "reset")
    r.action = ScriptedResponse::Action::reset;
  else if (action == "store_then_reset")
    r.action = ScriptedResponse::Action::store_then_reset;
  else
    throw std::invalid_argument("unknown action: " + action);
  // value() throws when a member has the wrong type, such as "status": "ok"; the library's
  // exception is passed on as an invalid_argument with the same text.
  try {
    r.status = v.value("status", 200);
    // A string is sent as it stands, so a body that is not valid JSON can be scripted too; any
    // other value is written out as JSON text.
    if (v.contains("body"))
      r.body = v["body"].is_string() ? v["body"].get<std::string>() : v["body"].dump();
    r.content_type = v.value("content_type", std::string(kJson));
    r.delay = std::chrono::milliseconds(v.value("delay_ms", 0));
  } catch (const json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  if (r.status < 100 || r.status > 599) throw std::invalid_argument("status out of range");
  return r;
}

// --- serving ---

void DevBackend::dispatch(const httplib::Request& req, httplib::Response& res) {
  try {
    // Control requests leave here before any script is taken or anything is recorded, so driving
    // the server does not disturb what is being observed.
    if (req.path.rfind("/__control/", 0) == 0) return handle_control(req, res);

    std::optional<ScriptedResponse> script;
    // A preflight takes no script, otherwise it would use up the queued answer meant for the
    // request that follows it.
    if (req.method != "OPTIONS") script = take_script(req.path);
    // Read under the same lock that publishes the record. If a caller sees the request in
    // requests() and releases it before this thread waits, the counter goes from, say, 4 to 5, and
    // wait_for_release(4) returns at once instead of missing the signal.
    std::uint64_t release_seen = 0;
    {
      RecordedRequest r;
      r.method = req.method;
      r.path = req.path;
      // Taken from the raw target, so the query is recorded undecoded and without its question
      // mark.
      if (const auto q = req.target.find('?'); q != std::string::npos)
        r.query = req.target.substr(q + 1);
      for (const auto& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT")
          continue;  // added by the server library, not sent by the client
        r.headers.emplace_back(name, value);
      }
      r.body_size = req.body.size();
      // A multipart body has been split into parts by now and req.body is empty, so the size comes
      // from Content-Length and includes the boundaries and part headers.
      if (req.is_multipart_form_data()) {
        r.body_size = req.get_header_value<std::uint64_t>("Content-Length");
      }
      if (!req.is_multipart_form_data() && req.body.size() <= kRecordedBodyLimit) r.body = req.body;
      for (const auto& [name, file] : req.files)
        r.parts.push_back({name, file.filename, file.content_type, file.content.size()});
      if (script) r.scripted = action_name(script->action);
      // The record is built before the lock is taken, so copying a body does not hold up other
      // requests.
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(r));
      // A release that comes once the request is seen lets it go, however late it waits.
      release_seen = release_generation_;
    }

    // Preflights are recorded but answered here in full; they reach neither a script nor
    // handle_api().
    if (req.method == "OPTIONS") {
      const auto origin = req.get_header_value("Origin");
      const auto& allowed = options_.allowed_origins;
      if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
        res.status = 403;
        return;
      }
      apply_cors(req, res);
      res.set_header("Access-Control-Allow-Methods", "GET, POST, PATCH, PUT, DELETE, OPTIONS");
      const auto wanted = req.get_header_value("Access-Control-Request-Headers");
      res.set_header("Access-Control-Allow-Headers",
                     wanted.empty() ? "Authorization, Content-Type" : wanted);
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return;
    }

    // Set before any script runs, so that a page can read a scripted error as well as a real
    // answer.
    apply_cors(req, res);
    // The request takes its full effect first and only the answer is lost, which lets a client's
    // retry be tried against state that has already changed. This branch and the next bypass
    // apply_script(), so a script's delay does not count for them.
    if (script && script->action == ScriptedResponse::Action::store_then_reset) {
      handle_api(req, res);
      reset_connection(req);
      return;
    }
    // The opposite order: nothing is done until the release, and then the request is handled as if
    // it had just arrived.
    if (script && script->action == ScriptedResponse::Action::held) {
      if (!wait_for_release(release_seen)) {
        reset_connection(req);  // stopping: do not hold the server up
        return;
      }
      handle_api(req, res);
      return;
    }
    if (script && apply_script(*script, req, res)) return;
    handle_api(req, res);
  } catch (const std::exception& e) {
    detail(res, 500, std::string("dev back end failure: ") + e.what());
  }
}

// An origin that is not listed gets no header but the request is still served; it is the browser
// that keeps the answer from the page. Vary stops a cache from giving one origin's answer to
// another.
void DevBackend::apply_cors(const httplib::Request& req, httplib::Response& res) const {
  const auto origin = req.get_header_value("Origin");
  const auto& allowed = options_.allowed_origins;
  if (origin.empty() || std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return;
  res.set_header("Access-Control-Allow-Origin", origin);
  res.set_header("Vary", "Origin");
}

std::optional<ScriptedResponse> DevBackend::take_script(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& rule : rules_) {
    if (!rule.queue.empty() && glob_match(rule.pattern, path)) {
      ScriptedResponse next = std::move(rule.queue.front());
      rule.queue.erase(rule.queue.begin());
      return next;
    }
  }
  for (const auto& rule : rules_)
    if (rule.persistent && glob_match(rule.pattern, path)) return rule.persistent;
  return std::nullopt;
}

// With a deadline the result is true only if the server began to stop before the time ran out, and
// false after a full delay. Without one it returns true after a release or a stop alike.
bool DevBackend::wait_interruptible(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  const auto generation = release_generation_;
  // A delay ends early only when the server stops; a hang (no deadline) also on release.
  const auto woken = [&] { return stopping_ || (!deadline && release_generation_ != generation); };
  // This form of wait_until returns the condition's value at the end, which also covers spurious
  // wake-ups.
  if (deadline) return wake_.wait_until(lock, *deadline, woken);
  wake_.wait(lock, woken);
  return true;
}

// Waits for a generation other than the one the caller noted earlier. False means the server is
// stopping and the request must not be handled any more.
bool DevBackend::wait_for_release(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
  return !stopping_;
}

// True means the request is finished; false sends the caller on to handle_api(). The delay comes
// before any action, so "pass" with a delay gives the real answer, only later.
bool DevBackend::apply_script(const ScriptedResponse& script, const httplib::Request& req,
                              httplib::Response& res) {
  if (script.delay.count() > 0 && wait_interruptible(Clock::now() + script.delay)) {
    reset_connection(req);  // stopping: do not hold the server up
    return true;
  }
  switch (script.action) {
    case ScriptedResponse::Action::pass:
      return false;
    case ScriptedResponse::Action::respond:
      res.status = script.status;
      for (const auto& [name, value] : script.headers) res.set_header(name, value);
      res.set_content(script.body, script.content_type);
      return true;
    case ScriptedResponse::Action::hang:
      // The result is not needed: whether released or stopped, a hanging request ends in a reset
      // and never gets an answer.
      wait_interruptible(std::nullopt);
      reset_connection(req);
      return true;
    case ScriptedResponse::Action::reset:
    case ScriptedResponse::Action::store_then_reset:
      reset_connection(req);
      return true;
    case ScriptedResponse::Action::held:  // answered by dispatch once released
      return false;
  }
  return true;
}

void DevBackend::handle_control(const httplib::Request& req, httplib::Response& res) {
  // Pages in a browser always send Origin on cross-origin writes: refusing it keeps web pages
  // from driving the control surface.
  if (req.has_header("Origin")) return detail(res, 403, "control requests from pages are refused");
  const auto& m = req.method;
  const auto& p = req.path;
  if (p == "/__control/requests" && m == "GET") {
    json out = json::array();
    for (const auto& r : requests()) out.push_back(to_json(r));
    return answer(res, 200, out);
  }
  if (p == "/__control/requests" && m == "DELETE") {
    clear_requests();
    res.status = 204;
    return;
  }
  if (p == "/__control/script" && m == "POST") {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
      return detail(res, 400, "a script needs a \"path\"");
    try {
      auto response = scripted_response_from_json(body);
      // Wrong member types throw inside this block too, so they are answered with 400 and do not
      // reach the 500 in dispatch().
      if (body.value("persistent", false))
        set_override(body["path"], std::move(response));
      else
        script(body["path"], std::move(response));
    } catch (const std::exception& e) {
      return detail(res, 400, e.what());
    }
    res.status = 204;
    return;
  }
  if (p == "/__control/script" && m == "DELETE") {
    clear_scripts();
    res.status = 204;
    return;
  }
  if (p == "/__control/release-hangs" && m == "POST") {
    release_hangs();
    res.status = 204;
    return;
  }
  if (p == "/__control/reset" && m == "POST") {
    reset();
    res.status = 204;
    return;
  }
  // These handlers return true once they have answered. They come before the plain meeting list,
  // so a path they claim does not get to the code below.
  if (handle_meetings_control(req, res)) return;
  if (handle_pages_control(req, res)) return;
  if (p == "/__control/meetings" && m == "GET") {
    json out = json::array();
    for (const auto& meeting : meetings()) out.push_back(to_json(meeting));
    return answer(res, 200, out);
  }
  detail(res, 404, "unknown control request");
}

// A "Token " header settles the matter alone: if its token is wrong, a valid cookie does not help.
// Any other Authorization value is ignored and the cookie is tried where the caller allows it.
bool DevBackend::has_session(const httplib::Request& req, bool allow_cookie) const {
  const auto auth = req.get_header_value("Authorization");
  if (auth.rfind("Token ", 0) == 0) return constant_time_equal(auth.substr(6), options_.dev_token);
  if (!allow_cookie) return false;
  // The cookie counts only for JSON requests: a cross-site form cannot send that content type,
  // and a cross-origin script must pass the preflight first.
  if (req.get_header_value("Content-Type").rfind(kJson, 0) != 0 && req.method != "GET")
    return false;
  // With the separator put in front, the first cookie looks like the others and the key can match
  // only at the start of a name. A cookie called "x" plus the wanted name is therefore not taken
  // for it.
  const std::string cookies = "; " + req.get_header_value("Cookie");
  const std::string key = std::string("; ") + kDevSessionCookie + "=";
  const auto at = cookies.find(key);
  if (at == std::string::npos) return false;
  const auto start = at + key.size();
  // For the last cookie find() gives npos, and npos - start is still larger than what is left, so
  // substr runs to the end.
  const auto value = cookies.substr(start, cookies.find(';', start) - start);
  return constant_time_equal(value, options_.dev_token);
}

// Each handler returns false without touching the response when the path is not its own, so the
// first one that claims a path answers it.
void DevBackend::handle_api(const httplib::Request& req, httplib::Response& res) {
  if (handle_meetings_api(req, res)) return;
  // Before the chats: "/api/chats/attachments/" is no chat's address.
  if (handle_attachments_arcade_api(req, res)) return;
  if (handle_ask_api(req, res)) return;
  if (handle_pages_api(req, res)) return;
  if (handle_integrations_api(req, res)) return;
  // The id is a single path segment and the tail is optional. "/api/meetings/start-stream/" fits
  // this shape too, with "start-stream" as the id, so its own branch has to be tested first.
  static const std::regex kMeeting(R"(^/api/meetings/([^/]+)/(stream-chunk/|process-audio/)?$)");
  const auto& m = req.method;
  const auto& p = req.path;
  // On a wrong method it writes the 405 itself and returns false, so the callers need no else
  // branch.
  const auto route = [&](const char* method) {
    if (m == method) return true;
    detail(res, 405, "Method \"" + m + "\" not allowed.");
    return false;
  };
  if (p == "/api/auth/desktop-request/") {
    if (route("POST")) desktop_request(res);
  } else if (p == "/api/auth/desktop-status/") {
    if (route("POST")) desktop_status(req, res);
  } else if (p == "/api/auth/desktop-approve/") {
    if (route("POST")) desktop_approve(req, res);
  } else if (p == "/api/users/me/") {
    if (route("GET")) users_me(req, res);
  } else if (p == "/api/version/check/") {
    if (route("GET")) version_check(req, res);
  } else if (p == "/api/meetings/start-stream/") {
    if (route("POST")) start_stream(req, res);
  } else if (std::smatch match; std::regex_match(p, match, kMeeting)) {
    // Checked before the method, so a request without a session gets 401 whatever its method. The
    // meeting functions called below rely on this and do not check again.
    if (!has_session(req, false)) {
      return detail(res, 401,
                    req.has_header("Authorization")
                        ? "Invalid token."
                        : "Authentication credentials were not provided.");
    }
    const std::string id = match[1];
    if (match[2] == "stream-chunk/") {
      if (route("PATCH")) stream_chunk(id, req, res);
    } else if (match[2] == "process-audio/") {
      if (route("PATCH")) process_audio(id, res);
    } else if (route("DELETE")) {
      delete_meeting(id, res);
    }
  } else {
    detail(res, 404, "Not found.");
  }
}

// Starts the sign-in and therefore asks for no session. The client opens auth_url and polls
// desktop_status(), which hands out the token once desktop_approve() has marked the code.
void DevBackend::desktop_request(httplib::Response& res) {
  const std::string code = random_hex(32);
  {
    std::lock_guard lock(mutex_);
    desktop_codes_[code] = DesktopCode{Clock::now() + options_.desktop_code_lifetime, false};
  }
  answer(res, 200,
         {{"desktop_auth_token", code},
          {"auth_url", options_.web_app_base_url + "/auth/desktop?code=" + code},
          {"expires_in", options_.desktop_code_lifetime.count()}});
}

void DevBackend::desktop_status(const httplib::Request& req, httplib::Response& res) {
  const auto code = desktop_token_of(req);
  if (!code) return detail(res, 400, "desktop_auth_token is required.");
  std::unique_lock lock(mutex_);
  const auto it = desktop_codes_.find(*code);
  // A code counts as expired from the very instant of its deadline. Unknown and expired codes get
  // the same answer, and an expired one is dropped on the way. The clock is a steady one, so
  // changing the system time does not move the deadline.
  if (it == desktop_codes_.end() || Clock::now() >= it->second.expires_at) {
    if (it != desktop_codes_.end()) desktop_codes_.erase(it);
    lock.unlock();
    return answer(res, 404, {{"status", "expired"}});
  }
  if (!it->second.approved) {
    lock.unlock();
    return answer(res, 200, {{"status", "pending"}});
  }
  // The lock is held from the lookup to this erase, so of two polls arriving together only one can
  // get the token.
  desktop_codes_.erase(it);  // one-time: the user token is handed out once
  lock.unlock();
  answer(res, 200,
         {{"status", "completed"},
          {"user_token", options_.dev_token},
          {"user", dev_user(options_.feature_flags)}});
}

// Accepts the cookie because the approval may come from a signed-in page. Approving the same code
// again before it is collected changes nothing.
void DevBackend::desktop_approve(const httplib::Request& req, httplib::Response& res) {
  if (!has_session(req, true))
    return detail(res, 401, "Authentication credentials were not provided.");
  const auto code = desktop_token_of(req);
  if (!code) return detail(res, 400, "desktop_auth_token is required.");
  std::unique_lock lock(mutex_);
  const auto it = desktop_codes_.find(*code);
  if (it == desktop_codes_.end() || Clock::now() >= it->second.expires_at) {
    lock.unlock();
    return detail(res, 404, "Invalid or expired desktop code.");
  }
  it->second.approved = true;
  lock.unlock();
  answer(res, 200, {{"status", "approved"}});
}

void DevBackend::users_me(const httplib::Request& req, httplib::Response& res) {
  if (!has_session(req, true))
    return detail(res, 401, "Authentication credentials were not provided.");
  auto user = dev_user(options_.feature_flags);
  add_calendar_flag(user);
  answer(res, 200, user);
}

void DevBackend::version_check(const httplib::Request& req, httplib::Response& res) {
  if (req.get_param_value("platform") != "desktop") return detail(res, 400, "Unknown platform.");
  const auto version = parse_version(req.get_param_value("version"));
  const auto minimum = parse_version(options_.min_version);
  // A malformed configured minimum is answered with 400 just like a malformed client version.
  if (!version || !minimum) return detail(res, 400, "Invalid version.");
  // The parts are compared as numbers: 1.10.0 against a minimum of 1.9.0 is supported because 10 >
  // 9, although as text it would sort lower.
  answer(res, 200, {{"supported", *version >= *minimum}, {"min_version", options_.min_version}});
}

void DevBackend::start_stream(const httplib::Request& req, httplib::Response& res) {
  if (!has_session(req, false)) {
    return detail(res, 401,
                  req.has_header("Authorization")
                      ? "Invalid token."
                      : "Authentication credentials were not provided.");
  }
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("stream_source") || !body["stream_source"].is_string())
    return detail(res, 400, "stream_source is required.");
  // The meeting is completed before it enters the table, so other threads never find one without
  // its file or id.
  auto meeting = std::make_unique<Meeting>();
  meeting->info.transcription_id = new_uuid();
  // The file is named by our own id, never by anything the client sent.
  meeting->info.wav_path = options_.data_dir / (meeting->info.transcription_id + ".wav");
  meeting->wav = std::make_unique<WavFile>(meeting->info.wav_path);
  meeting->info.created_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  // Copied because the meeting is moved into the table below, while the answer still needs the id.
  const std::string id = meeting->info.transcription_id;
  {
    std::lock_guard lock(mutex_);
    meetings_.emplace(id, std::move(meeting));
    save_meetings();
  }
  answer(res, 201, {{"transcription_id", id}, {"stream_source", body["stream_source"]}});
}

void DevBackend::stream_chunk(const std::string& id, const httplib::Request& req,
                              httplib::Response& res) {
  if (!req.has_file("audio")) return detail(res, 400, "The multipart part \"audio\" is required.");
  const auto audio = req.get_file_value("audio");
  // Held until the chunk is written and counted: chunks sent at the same time cannot mix, and
  // delete_meeting() cannot free the meeting meanwhile. The reference taken below is valid only
  // under this lock.
  std::unique_lock lock(mutex_);
  const auto it = meetings_.find(id);
  if (it == meetings_.end()) {
    lock.unlock();
    return detail(res, 404, "Not found.");
  }
  Meeting& meeting = *it->second;
  if (meeting.info.processed) {
    lock.unlock();
    return detail(res, 400, "The meeting is already being processed.");
  }
  // One sample takes two bytes; an odd chunk would shift all samples after it by one byte.
  if (audio.content.size() % 2 != 0) {
    lock.unlock();
    return detail(res, 400, "Audio must be 16-bit PCM (an even number of bytes).");
  }
  // A chunk sent again under a key already stored (its first answer was lost) is stored once
  // and answered as the first time.
  const std::string key = req.get_header_value("Idempotency-Key");
  if (!key.empty()) {
    if (const auto seen = meeting.stored_keys.find(key); seen != meeting.stored_keys.end()) {
      ++meeting.info.repeated_chunks;
      // Copied before unlocking, since the stored answer belongs to the meeting and could be
      // deleted with it.
      const json first = seen->second;
      lock.unlock();
      return answer(res, 200, first);
    }
  }
  // A refused chunk leaves the counters and stored keys as they were, so it is not later answered
  // as if it had been stored.
  if (!meeting.wav->append(audio.content)) {
    lock.unlock();
    return detail(res, 413, "The meeting's audio is too long for one WAV file.");
  }
  meeting.info.pcm_bytes = meeting.wav->data_bytes();
  // The index is the count before this chunk: the third stored chunk gets index 2 and leaves the
  // count at 3. Repeated chunks return earlier and use up no index.
  const int index = meeting.info.chunks++;
  const json body = {{"chunk_index", index}, {"bytes_received", audio.content.size()}};
  if (!key.empty()) meeting.stored_keys.emplace(key, body);
  save_meetings();
  lock.unlock();
  answer(res, 200, body);
}

// Can be called repeatedly: each call is counted, but the time of the first is kept. Once
// processed is set, stream_chunk() refuses further audio for the meeting.
void DevBackend::process_audio(const std::string& id, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  const auto it = meetings_.find(id);
  if (it == meetings_.end()) {
    lock.unlock();
    return detail(res, 404, "Not found.");
  }
  auto& info = it->second->info;
  info.processed = true;
  ++info.finalize_requests;
  if (!info.processing_since_ms)
    info.processing_since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
  save_meetings();
  lock.unlock();
  answer(res, 200, {{"status", "processing"}});
}

void DevBackend::delete_meeting(const std::string& id, httplib::Response& res) {
  // Takes the meeting over from the table, so that closing and removing its file happen after the
  // lock is released. A second delete of the same id finds nothing and gets 404.
  std::unique_ptr<Meeting> gone;
  {
    std::lock_guard lock(mutex_);
    const auto it = meetings_.find(id);
    if (it != meetings_.end()) {
      gone = std::move(it->second);
      meetings_.erase(it);
      save_meetings();
    }
  }
  if (!gone) return detail(res, 404, "Not found.");
  const auto path = gone->info.wav_path;
  gone.reset();  // closes the file
  // A file that is missing or cannot be removed does not change the answer, as the meeting itself
  // is already gone from the table.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);  // a discarded meeting's audio is thrown away
  res.status = 204;
}

}  // namespace dev_backend
