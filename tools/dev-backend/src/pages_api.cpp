// What the main window's pages ask of the back end besides sign-in, recording and the meetings
// of meetings_api.cpp: a meeting's "finalized elsewhere" control, the sharing of a meeting, and
// the chats of the Ask panel with their event stream and cancel (their attachments are in
// attachments_arcade_api.cpp).
#include <httplib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "dev_backend/dev_backend.h"
#include "meeting_record.h"
#include "pages_state.h"

namespace dev_backend {

using json = nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

// Error answers of the handlers below share one shape: an object whose "detail" holds the text.
void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// Parses without exceptions: the third argument makes bad JSON come back as a discarded value.
// Arrays and plain values are refused too, because the callers go on to use contains() and
// value(), and value() throws on anything but an object.
std::optional<json> json_body(const httplib::Request& req) {
  auto body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// One server-sent event.
std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

}  // namespace

// Creates the state on first use and takes no lock itself, so the caller must already hold mutex_;
// the methods below lock before calling it.
DevBackend::PagesState& DevBackend::pages_state() {
  if (!pages_) pages_ = std::make_shared<PagesState>();
  return *pages_;
}

// Locks mutex_ itself, so it must not be called with the lock held. The id is recorded even when
// no such meeting exists, and again on each repeat, but processing_since_ms is set only while
// empty, so a second call keeps the first time.
void DevBackend::finalize_elsewhere(const std::string& transcription_id) {
  std::lock_guard lock(mutex_);
  pages_state().finalized_elsewhere.push_back(transcription_id);
  if (const auto it = meetings_.find(transcription_id);
      it != meetings_.end() && !it->second->info.processing_since_ms)
    it->second->info.processing_since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count();
  save_meetings();
}

// Returns false when the request is not this control, leaving res untouched, and true once an
// answer, error or not, is in res.
bool DevBackend::handle_pages_control(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kFinalize(R"(^/__control/meetings/([^/]+)/finalize-elsewhere$)");
  std::smatch match;
  if (req.method != "POST" || !std::regex_match(req.path, match, kFinalize)) return false;
  {
    // This check gives the 404, as finalize_elsewhere() accepts any id. The block ends the lock
    // before that call, which locks the same mutex.
    std::lock_guard lock(mutex_);
    if (!meetings_.contains(match[1])) {
      fail(res, 404, "unknown meeting");
      return true;
    }
  }
  finalize_elsewhere(match[1]);
  reply(res, 200, {{"transcription_id", std::string(match[1])}, {"finalized", true}});
  return true;
}

// Returns false for paths it does not own and true once res is filled. The session is checked
// before method, body and existence, so a signed-out caller gets 401 whatever else is wrong.
bool DevBackend::handle_pages_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kMeeting(R"(^/api/meetings/([^/]+)/(share)/$)");
  static const std::regex kChat(R"(^/api/chats/([0-9a-z-]+)/$)");
  static const std::regex kCancel(R"(^/api/chats/runs/([0-9a-z-]+)/cancel/$)");
  const auto& m = req.method;
  const auto& p = req.path;
  std::smatch match;
  const bool is_meeting = std::regex_match(p, match, kMeeting);
  // A prefix test: whatever lies under /api/chats/ is claimed here, down to the 404 at the end, so
  // a handler for other chat paths has to be asked before this one.
  const bool chats = p.rfind("/api/chats/", 0) == 0;
  if (!is_meeting && !chats) return false;
  if (!has_session(req, false)) {
    fail(res, 401,
         req.has_header("Authorization") ? "Invalid token."
                                         : "Authentication credentials were not provided.");
    return true;
  }
  // Used as "return wrong_method(), true": the comma fills in the 405 and then reports the request
  // as handled.
  const auto wrong_method = [&] { fail(res, 405, "Method \"" + m + "\" not allowed."); };

  if (is_meeting) {
    const std::string id = match[1];
    const auto info = meeting(id);  // takes mutex_ itself
    if (!info) {
      fail(res, 404, "Not found.");
      return true;
    }
    std::lock_guard lock(mutex_);
    auto& state = pages_state();
    if (m != "PATCH") return wrong_method(), true;
    const auto body = json_body(req);
    if (!body || !body->contains("general_access") || !(*body)["general_access"].is_string()) {
      fail(res, 400, "general_access is required.");
      return true;
    }
    // A missing teamspace_id becomes null. As the whole sharing entry is replaced below, leaving
    // the field out also clears a teamspace set earlier.
    const json teamspace = body->value("teamspace_id", json(nullptr));
    state.sharing[id] = {{"general_access", (*body)["general_access"]},
                         {"teamspace_id", teamspace}};
    save_meetings();
    reply(res, 200,
          {{"id", id}, {"general_access", (*body)["general_access"]}, {"teamspace_id", teamspace}});
    return true;
  }

  // Held to the end of the function, so numbering a chat or run and storing its messages happen as
  // one step.
  std::lock_guard lock(mutex_);
  auto& state = pages_state();
  if (p == "/api/chats/") {
    if (m != "GET") return wrong_method(), true;
    json list = json::array();
    // The map orders ids as text, so "chat-10" is listed before "chat-2".
    for (const auto& [id, chat] : state.chats)
      list.push_back({{"id", id}, {"title", chat.title}, {"message_count", chat.messages.size()}});
    reply(res, 200, {{"results", list}});
    return true;
  }
  // Must be tested before kChat, whose pattern also matches "send" as a chat id.
  if (p == "/api/chats/send/") {
    if (m != "POST") return wrong_method(), true;
    const auto body = json_body(req);
    if (!body || !body->contains("message") || !(*body)["message"].is_string() ||
        (*body)["message"].get<std::string>().empty()) {
      fail(res, 400, "message is required.");
      return true;
    }
    const std::string text = (*body)["message"];
    std::string chat_id = body->value("chat_id", std::string());
    if (chat_id.empty()) {
      chat_id = "chat-" + std::to_string(state.next_chat++);
      state.chats[chat_id] = {chat_id, text.substr(0, 60), json::array()};
    } else if (!state.chats.contains(chat_id)) {
      fail(res, 404, "Not found.");
      return true;
    }
    const std::string run_id = "run-" + std::to_string(state.next_run++);
    const std::string answer = "This is the development back end. You asked: " + text;
    auto& chat = state.chats[chat_id];
    // Each accepted send adds two messages, the question and then the answer, before the stream is
    // built; a chat after two sends holds four.
    chat.messages.push_back({{"role", "user"},
                             {"content", text},
                             {"attachments", body->value("attachments", json::array())}});
    chat.messages.push_back({{"role", "assistant"}, {"content", answer}});
    std::string stream;
    for (std::size_t at = 0; at < answer.size(); at += 16)
      stream += sse({{"type", "token"}, {"content", answer.substr(at, 16)}});
    stream += sse({{"type", "done"}, {"chat_id", chat_id}, {"run_id", run_id}});
    res.status = 200;
    res.set_header("X-Run-Id", run_id);
    res.set_header("X-Chat-Id", chat_id);
    res.set_header("Cache-Control", "no-cache");
    // The program's pages read the run and chat ids from the stream's headers.
    res.set_header("Access-Control-Expose-Headers", "X-Run-Id, X-Chat-Id");
    res.set_content(stream, "text/event-stream");
    return true;
  }
  if (std::regex_match(p, match, kCancel)) {
    if (m != "POST") return wrong_method(), true;
    // Any well-formed run id is accepted, known or not. The answer was stored in full when it was
    // sent, so cancelling only records the id and leaves the chat's messages as they are.
    state.cancelled_runs.push_back(match[1]);
    reply(res, 200, {{"run_id", std::string(match[1])}, {"status", "cancelled"}});
    return true;
  }
  if (std::regex_match(p, match, kChat)) {
    if (m != "GET") return wrong_method(), true;
    // Looked up with find(), since operator[] would create an empty chat for an unknown id.
    const auto it = state.chats.find(match[1]);
    if (it == state.chats.end()) {
      fail(res, 404, "Not found.");
      return true;
    }
    reply(res, 200,
          {{"id", it->first}, {"title", it->second.title}, {"messages", it->second.messages}});
    return true;
  }
  fail(res, 404, "Not found.");
  return true;
}

}  // namespace dev_backend
