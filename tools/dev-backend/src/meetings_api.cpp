// The meetings the pages list and open: the list, one meeting with its transcript, its status,
// the audio upload, the control requests that give a transcript and end processing, and the
// store "meetings.json" in the data directory that keeps every meeting across restarts.
#include <httplib.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dev_backend/dev_backend.h"
#include "meeting_record.h"
#include "pages_state.h"
#include "wav_file.h"

namespace dev_backend {

using json = nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kStoreName = "meetings.json";
// Counted in bytes, not characters.
constexpr std::size_t kMaxTitle = 200;

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// Wall-clock time, unlike the flow lifetimes, because these values are stored and compared again
// after a restart.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2026-12-17T12:30:05.120Z"
std::string iso_utc(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // The milliseconds are padded to three digits: 1005 ms after the epoch ends in "01.005Z", not
  // "01.5Z".
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03dZ", text, static_cast<int>(ms % 1000));
  return out;
}

std::string new_id() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminator.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The audio kinds an upload may be, by media type, with the extension it is stored under.
const std::map<std::string, std::string>& upload_kinds() {
  // Several media types share one extension. The extension, not the media type, decides later
  // whether the content is measured as a WAV.
  static const std::map<std::string, std::string> kinds{
      {"audio/mpeg", "mp3"},   {"audio/mp3", "mp3"}, {"audio/wav", "wav"},   {"audio/x-wav", "wav"},
      {"audio/wave", "wav"},   {"audio/m4a", "m4a"}, {"audio/x-m4a", "m4a"}, {"audio/mp4", "m4a"},
      {"audio/aac", "aac"},    {"audio/ogg", "ogg"}, {"audio/webm", "webm"}, {"audio/flac", "flac"},
      {"audio/x-flac", "flac"}};
  return kinds;
}

// Reads four bytes as a little-endian number; the caller makes sure at + 4 is within the string.
// The bytes go through unsigned char because a plain char may be signed, and 0x80 would then
// spread ones into the upper bits. The bytes 00 7D 00 00 give 0x7D00, which is 32000.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The length in seconds of a RIFF WAV, from its byte rate and data size; nullopt when the
// bytes are no WAV.
std::optional<double> wav_seconds(const std::string& bytes) {
  // The twelve bytes are "RIFF", a size and "WAVE". The size is not used; the real length of the
  // string sets the limits below.
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  std::optional<std::uint32_t> byte_rate;
  // Walks the chunks, each a 4-byte id, a 4-byte size and the content. Other chunks between "fmt "
  // and "data" are skipped.
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint64_t size = le32(bytes, at + 4);
    // The byte rate is 8 bytes into the content, so 16 from the chunk's start. The last test makes
    // sure all four of its bytes are there.
    if (id == "fmt " && size >= 16 && at + 8 + 12 <= bytes.size()) byte_rate = le32(bytes, at + 16);
    if (id == "data") {
      // Without a rate the length can't be worked out, so "fmt " has to come before "data". A zero
      // rate is refused before the division.
      if (!byte_rate || *byte_rate == 0) return std::nullopt;
      // A header may announce more than the file holds, so only the bytes present count. With
      // 64000 bytes at 32000 bytes per second the result is 2.0.
      const std::uint64_t data = std::min<std::uint64_t>(size, bytes.size() - at - 8);
      return static_cast<double>(data) / *byte_rate;
    }
    // Chunks start at even offsets: a content of 5 bytes is followed by a pad byte, so the step is
    // 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// The title an upload is listed under: its file name without the extension, in one line.
std::string upload_title(const std::string& filename) {
  // Both kinds of slash separate folders. With none, find_last_of gives npos, and npos + 1 is 0,
  // so the whole name is kept.
  std::string name = filename.substr(filename.find_last_of("/\\") + 1);
  // Only the last extension goes: "a.b.wav" becomes "a.b". A name that is nothing but an
  // extension, like ".wav", stays whole rather than becoming empty.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  for (char& c : name)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  if (name.size() > kMaxTitle) name.resize(kMaxTitle);
  return name;
}

// A value of another type is treated like a missing one. The key is tested first because reading a
// missing key from a const json is undefined.
std::optional<std::string> opt_text(const json& v, const char* key) {
  if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
  return v[key].get<std::string>();
}

}  // namespace

// The status is worked out at each call, not stored, so no timer is needed and processing goes on
// counting across a restart. With a processing time of 10 s and a start at 1000 ms, 10999 still
// gives "processing" and 11000 "completed". The caller holds mutex_. The order matters: a meeting
// that was not finalized is pending before anything else is looked at.
std::string DevBackend::status_of(const MeetingInfo& info) const {
  if (!info.processing_since_ms) return "pending";
  if (info.completed) return "completed";
  if (options_.processing_time &&
      now_ms() - *info.processing_since_ms >=
          std::chrono::duration_cast<std::chrono::milliseconds>(*options_.processing_time).count())
    return "completed";
  return "processing";
}

// Accepts a transcript in any status, but the pages see it only once the meeting is completed. An
// empty text still counts as the meeting's own transcript and so hides the default one. False
// means the id is unknown.
bool DevBackend::set_transcript(const std::string& transcription_id, std::string text) {
  std::lock_guard lock(mutex_);
  const auto it = meetings_.find(transcription_id);
  if (it == meetings_.end()) return false;
  it->second->info.transcript = std::move(text);
  save_meetings();
  return true;
}

// Ends processing early, or ends it at all when no processing time is set. False stands for both
// an unknown id and a meeting that is not finalized; handle_meetings_control tells them apart.
// Repeating the call does no harm.
bool DevBackend::complete_processing(const std::string& transcription_id) {
  std::lock_guard lock(mutex_);
  const auto it = meetings_.find(transcription_id);
  if (it == meetings_.end() || !it->second->info.processing_since_ms) return false;
  it->second->info.completed = true;
  save_meetings();
  return true;
}

// --- the store ---

void DevBackend::save_meetings() {
  // Writes every meeting anew on each call. The caller holds mutex_, as this reads meetings_ and
  // the pages' state.
  json list = json::array();
  auto& pages = pages_state();
  for (const auto& [id, meeting] : meetings_) {
    const MeetingInfo& m = meeting->info;
    json entry = {{"id", id},
                  {"source", m.source},
                  {"title", m.title},
                  {"created_at_ms", m.created_at_ms},
                  {"audio_file", m.wav_path.filename().string()},
                  {"pcm_bytes", m.pcm_bytes},
                  {"chunks", m.chunks},
                  {"processed", m.processed},
                  {"finalize_requests", m.finalize_requests},
                  {"completed", m.completed}};
    // Optional values are left out when unset, and load_meetings takes a missing key as unset.
    // Writing null instead would make its number reads fail.
    if (m.processing_since_ms) entry["processing_since_ms"] = *m.processing_since_ms;
    if (m.transcript) entry["transcript"] = *m.transcript;
    if (m.upload_seconds) entry["upload_seconds"] = *m.upload_seconds;
    if (const auto s = pages.sharing.find(id); s != pages.sharing.end())
      entry["sharing"] = s->second;
    if (std::find(pages.finalized_elsewhere.begin(), pages.finalized_elsewhere.end(), id) !=
        pages.finalized_elsewhere.end())
      entry["finalized_elsewhere"] = true;
    list.push_back(std::move(entry));
  }
  const auto path = options_.data_dir / kStoreName;
  // In the same directory as the store, so the rename stays within one file system and replaces
  // the store in one step.
  const auto temporary = options_.data_dir / (std::string(kStoreName) + ".new");
  {
    // The block closes the file before it is renamed.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json{{"meetings", list}}.dump(2) << "\n";
    // Without the flush, a full disk might show only when the stream closes, after the check
    // below.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  // Until the rename succeeds the previous store stays in place, so a failed write doesn't damage
  // it.
  if (ec) throw std::runtime_error("cannot replace " + path.string() + ": " + ec.message());
}

void DevBackend::load_meetings() {
  const auto path = options_.data_dir / kStoreName;
  std::ifstream in(path, std::ios::binary);
  if (!in) return;  // a new data folder
  const json stored = json::parse(in, nullptr, false);
  // A store that cannot be read is left as it is for the developer to look at: starting
  // without it would write an empty one over it.
  if (stored.is_discarded() || !stored.is_object() || !stored.contains("meetings") ||
      !stored["meetings"].is_array())
    throw std::runtime_error(path.string() + " is not a meetings store; move it away to start");
  std::lock_guard lock(mutex_);
  auto& pages = pages_state();
  // at() and get() throw on a missing key or a wrong type; the handler below turns that into an
  // error that names the store.
  try {
    for (const json& entry : stored["meetings"]) {
      auto meeting = std::make_unique<Meeting>();
      MeetingInfo& m = meeting->info;
      // The id and the audio file are required; most other fields fall back to a default when
      // missing.
      m.transcription_id = entry.at("id").get<std::string>();
      const auto audio = entry.at("audio_file").get<std::string>();
      // Only a bare file name inside the data folder is taken.
      if (audio.empty() || audio.find('/') != std::string::npos || audio == "." || audio == "..")
        throw std::runtime_error("a meeting's audio_file is not a file name: " + audio);
      // The store holds only the file name, so the data directory can be moved as a whole.
      m.wav_path = options_.data_dir / audio;
      m.source = entry.value("source", std::string("desktop_recording"));
      m.title = entry.value("title", std::string());
      m.created_at_ms = entry.value("created_at_ms", std::int64_t{0});
      m.chunks = entry.value("chunks", 0);
      m.processed = entry.value("processed", false);
      m.finalize_requests = entry.value("finalize_requests", 0);
      m.completed = entry.value("completed", false);
      if (entry.contains("processing_since_ms"))
        m.processing_since_ms = entry["processing_since_ms"].get<std::int64_t>();
      if (auto text = opt_text(entry, "transcript")) m.transcript = std::move(text);
      if (entry.contains("upload_seconds"))
        m.upload_seconds = entry["upload_seconds"].get<double>();
      m.pcm_bytes = entry.value("pcm_bytes", std::uint64_t{0});
      // Uploads are marked processed when they arrive, so they are not reopened.
      if (m.source == "desktop_recording" && !m.processed) {
        // A recording that may still get chunks appends to its WAV again.
        meeting->wav = WavFile::reopen(m.wav_path);
        // The count from the file itself replaces the stored one, so it matches what the next
        // chunk is appended to.
        m.pcm_bytes = meeting->wav->data_bytes();
      }
      if (entry.contains("sharing")) pages.sharing[m.transcription_id] = entry["sharing"];
      if (entry.value("finalized_elsewhere", false))
        pages.finalized_elsewhere.push_back(m.transcription_id);
      // If two entries have the same id, emplace keeps the first.
      meetings_.emplace(m.transcription_id, std::move(meeting));
    }
  } catch (const json::exception& e) {
    throw std::runtime_error(path.string() + " has a malformed meeting: " + e.what());
  }
}

// --- serving ---

bool DevBackend::handle_meetings_control(const httplib::Request& req, httplib::Response& res) {
  // Returns false for other paths and methods, leaving the response untouched.
  static const std::regex kAction(R"(^/__control/meetings/([^/]+)/(transcript|complete)$)");
  std::smatch match;
  if (req.method != "POST" || !std::regex_match(req.path, match, kAction)) return false;
  const std::string id = match[1];
  if (match[2] == "transcript") {
    // Bad JSON gives a discarded value, which is not an object, so it gets the same 400 as a
    // missing text.
    const json body = json::parse(req.body, nullptr, false);
    const auto text = body.is_object() ? opt_text(body, "text") : std::nullopt;
    // fail() returns nothing; the comma runs it and then yields true, "answered". The same form is
    // used below.
    if (!text) return fail(res, 400, "a transcript needs a \"text\""), true;
    if (!set_transcript(id, *text)) return fail(res, 404, "unknown meeting"), true;
    reply(res, 200, {{"id", id}, {"has_transcript", true}});
    return true;
  }
  if (!complete_processing(id)) {
    // Looked up only after the failure, to choose between 409 for a meeting that exists but was
    // not finalized and 404 for an unknown one.
    const bool known = meeting(id).has_value();
    fail(res, known ? 409 : 404, known ? "the meeting was not finalized" : "unknown meeting");
    return true;
  }
  reply(res, 200, {{"id", id}, {"audio_file_transcription_status", "completed"}});
  return true;
}

bool DevBackend::handle_meetings_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kOne(R"(^/api/meetings/([^/]+)/(status/)?$)");
  const auto& p = req.path;
  const auto& m = req.method;
  std::smatch match;
  const bool list = p == "/api/meetings/";
  const bool upload = p == "/api/meetings/upload-audio/";
  // "upload-audio" would also match as a meeting id, so that path is excluded first. Methods other
  // than GET on a meeting's own path return false and are left to other handlers, while on
  // "status/" they are taken and answered with 405.
  const bool one =
      !list && !upload && std::regex_match(p, match, kOne) && (m == "GET" || match[2].matched);
  if (!list && !upload && !one) return false;
  if (!has_session(req, false)) {
    fail(res, 401,
         req.has_header("Authorization") ? "Invalid token."
                                         : "Authentication credentials were not provided.");
    return true;
  }

  // What the pages show of one meeting; `full` adds the transcript. mutex_ held.
  const auto describe = [this](const MeetingInfo& info, bool full) {
    const std::string status = status_of(info);
    // Nothing is shown before completion. After it, the meeting's own transcript wins over the
    // default, and an empty default counts as none.
    const std::optional<std::string> transcript = status != "completed" ? std::nullopt
                                                  : info.transcript     ? info.transcript
                                                  : !options_.default_transcript.empty()
                                                      ? std::optional(options_.default_transcript)
                                                      : std::nullopt;
    json sharing = {{"general_access", "restricted"}, {"teamspace_id", nullptr}};
    if (const auto s = pages_state().sharing.find(info.transcription_id);
        s != pages_state().sharing.end())
      sharing = s->second;
    // A recording's length follows from its size: one second is 2 × kSampleRate bytes, two per
    // sample. For an upload pcm_bytes is the size of the whole file, perhaps compressed, so only
    // the length read from a WAV header is used and other kinds get null.
    const json seconds =
        info.source == "upload"
            ? (info.upload_seconds ? json(*info.upload_seconds) : json(nullptr))
            : json(static_cast<double>(info.pcm_bytes) / (2.0 * WavFile::kSampleRate));
    // The sharing entry may lack a key, so both are read with the same defaults again.
    json out = {{"id", info.transcription_id},
                {"title", info.title},
                {"created_at", iso_utc(info.created_at_ms)},
                {"duration_seconds", seconds},
                {"source", info.source},
                {"audio_file_transcription_status", status},
                {"is_owner", true},
                {"general_access", sharing.value("general_access", json("restricted"))},
                {"teamspace_id", sharing.value("teamspace_id", json(nullptr))},
                {"has_transcript", transcript.has_value()}};
    // The list carries only has_transcript, which keeps it small; a single meeting always has the
    // key, null when there is no text.
    if (full) out["transcript"] = transcript ? json(*transcript) : json(nullptr);
    return out;
  };

  if (list) {
    if (m != "GET") return fail(res, 405, "Method \"" + m + "\" not allowed."), true;
    std::lock_guard lock(mutex_);
    // The pointers refer into meetings_ and are good only while the lock is held.
    std::vector<const MeetingInfo*> infos;
    for (const auto& [id, meeting] : meetings_) infos.push_back(&meeting->info);
    // Newest first. Meetings of the same millisecond are ordered by id, because std::sort keeps no
    // order among equals and the list could otherwise change between requests.
    std::sort(infos.begin(), infos.end(), [](const MeetingInfo* a, const MeetingInfo* b) {
      return a->created_at_ms != b->created_at_ms ? a->created_at_ms > b->created_at_ms
                                                  : a->transcription_id < b->transcription_id;
    });
    json results = json::array();
    for (const auto* info : infos) results.push_back(describe(*info, false));
    reply(res, 200, {{"count", results.size()}, {"results", results}});
    return true;
  }

  if (one) {
    if (m != "GET") return fail(res, 405, "Method \"" + m + "\" not allowed."), true;
    std::lock_guard lock(mutex_);
    const auto it = meetings_.find(match[1]);
    if (it == meetings_.end()) return fail(res, 404, "Not found."), true;
    const MeetingInfo& info = it->second->info;
    if (match[2].matched)
      reply(res, 200,
            {{"id", info.transcription_id},
             {"source", info.source},
             {"audio_file_transcription_status", status_of(info)}});
    else
      reply(res, 200, describe(info, true));
    return true;
  }

  // The upload: one multipart part "audio_file" of an audio kind.
  if (m != "POST") return fail(res, 405, "Method \"" + m + "\" not allowed."), true;
  const auto part = req.files.find("audio_file");
  if (part == req.files.end())
    return fail(res, 400, "The multipart part \"audio_file\" is required."), true;
  const auto& file = part->second;
  if (file.content.empty()) return fail(res, 400, "The audio file is empty."), true;
  const auto kind = upload_kinds().find(file.content_type);
  if (kind == upload_kinds().end())
    return fail(res, 415, "Unsupported audio type \"" + file.content_type + "\"."), true;
  // Only a WAV is opened up to be measured. For it a missing length means the content is not
  // usable as WAV, whatever the media type says.
  const auto seconds = kind->second == "wav" ? wav_seconds(file.content) : std::nullopt;
  if (kind->second == "wav" && !seconds) return fail(res, 400, "The file is not a WAV file."), true;

  // Filled in without the lock: no other thread can reach the meeting until it is put into
  // meetings_.
  auto meeting = std::make_unique<Meeting>();
  MeetingInfo& info = meeting->info;
  info.transcription_id = new_id();
  info.source = "upload";
  info.title = upload_title(file.filename);
  info.created_at_ms = now_ms();
  // An upload is complete when it arrives, so it counts as finalized and its processing time
  // starts at its creation.
  info.processed = true;
  info.processing_since_ms = info.created_at_ms;
  info.upload_seconds = seconds;
  // Stored under our own id and the kind's extension, never under the name the client sent.
  info.wav_path = options_.data_dir / (info.transcription_id + "." + kind->second);
  info.pcm_bytes = file.content.size();
  {
    // Written before the lock is taken, so a large file doesn't hold up other requests, and before
    // the meeting is listed, so a listed upload already has its audio.
    std::ofstream out(info.wav_path, std::ios::binary | std::ios::trunc);
    out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      // Removes a partly written file; its own failure is ignored, since the answer is an error
      // already.
      std::filesystem::remove(info.wav_path, ignored);
      return fail(res, 507, "The audio file could not be stored."), true;
    }
  }
  std::lock_guard lock(mutex_);
  const std::string id = info.transcription_id;
  // Built under the lock because describe reads the pages' state.
  const json body = describe(info, true);
  meetings_.emplace(id, std::move(meeting));
  // Saved before the reply, so a 201 means the meeting is in the store.
  save_meetings();
  reply(res, 201, body);
  return true;
}

}  // namespace dev_backend
