/*
 * Turns the raw text of a page's message into invokes and gathers the answers of a batch.
 * decode_page_messages accepts one object or a non-empty array, and one bad element refuses the
 * whole text before anything has run. page_invoke_all then hands each message to the host and
 * replies once, when the last answer is in, with the answers in the order of the messages.
 */
#include <memory>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "shell/backend.h"

namespace shell {

namespace {

base::Result<PageMessage, std::string> decode_one(const nlohmann::json& message,
                                                  std::string_view frame_key) {
  if (!message.is_object()) return base::Err(std::string("Invalid invoke message"));
  // An empty frame_key turns this check off; otherwise each element of a batch must carry the key
  // itself.
  if (!frame_key.empty()) {
    auto key = message.find("key");
    if (key == message.end() || !key->is_string() ||
        key->get_ref<const std::string&>() != frame_key) {
      return base::Err(std::string("Invoke from a frame that may not invoke"));
    }
  }
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    return base::Err(std::string("Invalid invoke message"));
  }
  PageMessage page;
  page.command = cmd->get<std::string>();
  // A string under "bytes" takes precedence over "payload", and text that fails to decode as
  // base64 refuses the message.
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    auto decoded = base::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return base::Err(std::string("Invalid invoke message"));
    page.payload = Bytes(decoded->begin(), decoded->end());
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    page.payload = *payload;
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, header] : headers->items()) {
      // Headers with other than string values are skipped without an error.
      if (header.is_string()) page.headers[name] = header.get<std::string>();
    }
  }
  return page;
}

}  // namespace

base::Result<PageMessages, std::string> decode_page_messages(std::string_view raw,
                                                             std::string_view frame_key) {
  // The size is checked before parsing, so an oversized text costs no parse.
  if (raw.size() > kMaxPageMessageBytes) {
    return base::Err(std::string("Invoke message too large"));
  }
  const nlohmann::json message = base::parse_json(raw);
  if (message.is_discarded()) return base::Err(std::string("Invalid invoke message"));
  PageMessages out;
  if (!message.is_array()) {
    auto one = decode_one(message, frame_key);
    if (!one.ok()) return base::Err(std::move(one).error());
    out.messages.push_back(std::move(one).value());
    return out;
  }
  if (message.empty()) return base::Err(std::string("Invalid invoke message"));
  // An array of one still counts as a batch.
  out.batch = true;
  out.messages.reserve(message.size());
  for (const auto& element : message) {
    auto one = decode_one(element, frame_key);
    if (!one.ok()) return base::Err(std::move(one).error());
    out.messages.push_back(std::move(one).value());
  }
  return out;
}

// Needs at least one message, since reply is called only from an answer; decode_page_messages
// refuses empty arrays.
void page_invoke_all(BackendHost& host, const std::string& label, const std::string& page_url,
                     std::vector<PageMessage> messages,
                     std::function<void(std::vector<InvokeResponse>)> reply) {
  // Every answer comes on the UI thread (BackendHost::page_invoke), so the count needs no lock.
  struct Batch {
    std::vector<std::optional<InvokeResponse>> answers;
    std::size_t left = 0;
    std::function<void(std::vector<InvokeResponse>)> reply;
  };
  auto batch = std::make_shared<Batch>();
  batch->answers.resize(messages.size());
  // The full count is set before the first invoke, so an answer given during the loop cannot
  // finish the batch early.
  batch->left = messages.size();
  batch->reply = std::move(reply);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    host.page_invoke(label, page_url, std::move(messages[i]), [batch, i](InvokeResponse response) {
      // Answers may arrive in any order: with three messages, answer 2 arriving first fills slot 2
      // and leaves two to wait for. The count relies on one answer per invoke.
      batch->answers[i] = std::move(response);
      if (--batch->left != 0) return;
      std::vector<InvokeResponse> answers;
      answers.reserve(batch->answers.size());
      for (auto& answer : batch->answers) answers.push_back(std::move(*answer));
      auto send = std::move(batch->reply);
      send(std::move(answers));
    });
  }
}

}  // namespace shell
