#include "base/base64.h"
#include "base/json.h"
#include "shell/backend.h"

namespace shell {

base::Result<PageMessage, std::string> decode_page_message(std::string_view raw,
                                                           std::string_view frame_key) {
  if (raw.size() > kMaxPageMessageBytes) {
    return base::Err(std::string("Invoke message too large"));
  }
  const nlohmann::json message = base::parse_json(raw);
  if (message.is_discarded() || !message.is_object()) {
    return base::Err(std::string("Invalid invoke message"));
  }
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
  if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
    auto decoded = base::base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return base::Err(std::string("Invalid invoke message"));
    page.payload = Bytes(decoded->begin(), decoded->end());
  } else if (auto payload = message.find("payload"); payload != message.end()) {
    page.payload = *payload;
  }
  if (auto headers = message.find("headers"); headers != message.end() && headers->is_object()) {
    for (const auto& [name, header] : headers->items()) {
      if (header.is_string()) page.headers[name] = header.get<std::string>();
    }
  }
  return page;
}

}  // namespace shell
