#include <array>
#include <optional>

#include "base/json.h"
#include "shell/backend.h"

namespace shell {

namespace {

std::optional<Bytes> decode_base64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> v{};
    v.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return v;
  }();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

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
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return base::Err(std::string("Invalid invoke message"));
    page.payload = std::move(*decoded);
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
