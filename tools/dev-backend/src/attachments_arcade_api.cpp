// The Ask chat's file attachments and the confirmation of a tool-authorisation flow ("arcade"),
// as the pages ask for them. An attachment is taken when it is one of the kinds the chat
// accepts and not larger than the service's limit; a confirmed flow is remembered so that a
// second confirmation of it is refused.
#include <httplib.h>

#include <array>
#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "dev_backend/dev_backend.h"
#include "pages_state.h"

namespace dev_backend {

using json = nlohmann::json;

namespace {

constexpr std::size_t kMaxAttachmentBytes = 25u * 1024 * 1024;

// The media types of the chat's attachment kinds.
constexpr std::array<std::string_view, 15> kAttachmentTypes = {
    "image/jpeg",
    "image/png",
    "image/gif",
    "image/webp",
    "application/pdf",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/msword",
    "text/plain",
    "text/markdown",
    "text/csv",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "text/html",
    "application/json",
    "application/x-ndjson",
};

bool accepted_type(std::string type) {
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto known : kAttachmentTypes)
    if (type == known) return true;
  return false;
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& text) {
  reply(res, status, {{"detail", text}});
}

}  // namespace

bool DevBackend::handle_attachments_arcade_api(const httplib::Request& req,
                                               httplib::Response& res) {
  const auto& p = req.path;
  const bool attachment = p == "/api/chats/attachments/";
  const bool arcade = p == "/api/integrations/arcade-verify-confirm/";
  if (!attachment && !arcade) return false;
  // The flow's confirmation is also the browser half's: the session cookie counts there.
  if (!has_session(req, arcade)) {
    fail(res, 401,
         req.has_header("Authorization") ? "Invalid token."
                                         : "Authentication credentials were not provided.");
    return true;
  }
  if (req.method != "POST") {
    fail(res, 405, "Method \"" + req.method + "\" not allowed.");
    return true;
  }

  if (attachment) {
    const auto part = req.files.find("file");
    if (part == req.files.end()) {
      fail(res, 400, "file is required.");
      return true;
    }
    const auto& file = part->second;
    if (file.content.empty()) {
      fail(res, 400, "The submitted file is empty.");
      return true;
    }
    if (!accepted_type(file.content_type)) {
      fail(res, 415, "Files of this kind cannot be attached.");
      return true;
    }
    if (file.content.size() > kMaxAttachmentBytes) {
      fail(res, 413, "The file is larger than 25 MB.");
      return true;
    }
    std::lock_guard lock(mutex_);
    const std::string id = "att-" + std::to_string(pages_state().next_attachment++);
    reply(res, 201,
          {{"id", id},
           {"name", file.filename},
           {"original_filename", file.filename},
           {"size", file.content.size()},
           {"content_type", file.content_type},
           {"file_type", file.content_type},
           {"file_url", "/media/chat-attachments/" + id}});
    return true;
  }

  const auto body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("flow_id") || !body["flow_id"].is_string() ||
      body["flow_id"].get<std::string>().empty()) {
    fail(res, 400, "flow_id is required.");
    return true;
  }
  const std::string flow = body["flow_id"];
  std::lock_guard lock(mutex_);
  if (!pages_state().confirmed_flows.insert(flow).second) {
    fail(res, 409, "This connection was confirmed already.");
    return true;
  }
  reply(res, 200, {{"status", "connected"}, {"flow_id", flow}});
  return true;
}

}  // namespace dev_backend
