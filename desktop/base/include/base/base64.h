// Standard base64 (RFC 4648, with padding) for carrying bytes inside JSON text.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);
// The bytes, or nothing when `text` holds a character outside the alphabet or a bad length.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
