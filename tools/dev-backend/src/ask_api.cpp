// The Ask chat's sending as the program's pages speak it: a plain send that answers the chat's
// id, a send streamed as an agent run (server-sent events, the run's and chat's ids in the
// "X-Agui-Run-Id" and "X-Agui-Chat-Id" headers), stopping a run, and deleting a chat. The chats
// themselves are those of pages_api.cpp (listed and read there).
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "dev_backend/dev_backend.h"
#include "pages_state.h"

namespace dev_backend {

using json = nlohmann::json;

namespace {

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

// The blank line ends the event. dump() escapes line breaks inside strings, so the JSON stays on
// its single data line.
std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

// A missing key and a value of another type both give an empty string, so {"message": 5} is
// refused just like a body without a message.
std::string string_field(const json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Returns false, with the response untouched, only when the request is none of the four handled
// here; otherwise the answer is set, errors included. The session is checked before the method and
// the body, so a request without one gets 401 whatever else is wrong with it.
bool DevBackend::handle_ask_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kChat(R"(^/api/chats/([0-9a-z-]+)/$)");
  const auto& m = req.method;
  const auto& p = req.path;
  std::smatch match;
  // The method is part of this match, so a GET of the same path is left to other handlers. The
  // stream and cancel paths match under any method and answer 405 below unless it is POST.
  const bool send = p == "/api/chats/" && m == "POST";
  const bool stream = p == "/api/chats/stream/";
  const bool cancel = p == "/api/chats/stream/cancel";
  const bool remove = m == "DELETE" && std::regex_match(p, match, kChat);
  if (!send && !stream && !cancel && !remove) return false;
  if (!has_session(req, false)) {
    fail(res, 401,
         req.has_header("Authorization") ? "Invalid token."
                                         : "Authentication credentials were not provided.");
    return true;
  }
  if ((stream || cancel) && m != "POST") {
    fail(res, 405, "Method \"" + m + "\" not allowed.");
    return true;
  }
  // The last argument makes a parse error come back as a discarded value instead of an exception.
  // An empty body counts as {}, so a send without one fails later with "message is required."
  auto body = json::parse(req.body.empty() ? std::string("{}") : req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    if (!remove) {
      fail(res, 400, "JSON object expected.");
      return true;
    }
    // A delete uses nothing from the body, so an unreadable one does not stop it.
    body = json::object();
  }

  // pages_state() needs mutex_ held. Keeping it to the end also stops concurrent sends from taking
  // the same chat or run number or interleaving their messages.
  std::lock_guard lock(mutex_);
  auto& state = pages_state();

  if (remove) {
    if (state.chats.erase(match[1]) == 0) {
      fail(res, 404, "Not found.");
      return true;
    }
    res.status = 204;
    return true;
  }
  if (cancel) {
    const auto run = string_field(body, "run_id");
    if (run.empty()) {
      fail(res, 400, "run_id is required.");
      return true;
    }
    // The id is not looked up among started runs: any non-empty one is recorded and answered as
    // cancelled.
    state.cancelled_runs.push_back(run);
    reply(res, 200, {{"run_id", run}, {"status", "cancelled"}});
    return true;
  }

  const auto text = string_field(body, "message");
  if (text.empty()) {
    fail(res, 400, "message is required.");
    return true;
  }
  std::string chat_id = string_field(body, "chat_id");
  // Only a send without a chat id opens a chat. An id that is given must already exist, so a
  // deleted chat is not brought back by a late send.
  if (chat_id.empty()) {
    chat_id = "chat-" + std::to_string(state.next_chat++);
    state.chats[chat_id] = {chat_id, text.substr(0, 60), json::array()};
  } else if (!state.chats.contains(chat_id)) {
    fail(res, 404, "Not found.");
    return true;
  }
  json user = {{"role", "user"},
               {"content", text},
               {"attachment_ids", body.value("attachment_ids", json::array())}};
  if (const auto app = string_field(body, "referenced_app_name"); !app.empty())
    user["referenced_app_name"] = app;
  if (const auto context = string_field(body, "screen_context"); !context.empty())
    user["screen_context"] = context;
  const std::string answer = "This is the development back end. You asked: " + text;
  auto& chat = state.chats[chat_id];
  // Question and answer are stored before the reply's form is chosen, so a plain and a streamed
  // send leave the same history.
  chat.messages.push_back(user);
  chat.messages.push_back({{"role", "assistant"}, {"content", answer}});

  if (send) {
    reply(res, 201, {{"chat_id", chat_id}, {"status", "completed"}});
    return true;
  }
  const std::string run_id = "run-" + std::to_string(state.next_run++);
  const std::string message_id = "msg-" + run_id;
  const std::string thread = string_field(body, "thread_id");
  // The events are gathered into one string and handed over together at the end, so the run is
  // already complete in the chat when the client reads its first event. threadId repeats the
  // caller's thread_id, or the chat id when there was none.
  std::string events = sse({{"type", "RUN_STARTED"},
                            {"threadId", thread.empty() ? chat_id : thread},
                            {"runId", run_id}});
  events += sse({{"type", "TEXT_MESSAGE_START"}, {"messageId", message_id}, {"role", "assistant"}});
  for (std::size_t at = 0; at < answer.size(); at += 16) {
    events += sse({{"type", "TEXT_MESSAGE_CONTENT"},
                   {"messageId", message_id},
                   {"delta", answer.substr(at, 16)}});
  }
  events += sse({{"type", "TEXT_MESSAGE_END"}, {"messageId", message_id}});
  events += sse({{"type", "RUN_FINISHED"},
                 {"threadId", thread.empty() ? chat_id : thread},
                 {"runId", run_id}});
  res.status = 200;
  res.set_header("X-Agui-Run-Id", run_id);
  res.set_header("X-Agui-Chat-Id", chat_id);
  res.set_header("Cache-Control", "no-cache");
  // Browsers hide custom headers from cross-origin page scripts unless they are named here.
  res.set_header("Access-Control-Expose-Headers", "X-Agui-Run-Id, X-Agui-Chat-Id");
  res.set_content(events, "text/event-stream");
  return true;
}

}  // namespace dev_backend
