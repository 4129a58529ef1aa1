// The JSON text handed to pages: any value (strings of any bytes included) must give ASCII text
// that parses back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_core.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json value = base::parse_json(text);
  if (value.is_discarded()) value = std::string(text);  // raw bytes as a string
  const std::string out = shell::detail::to_page_json(nlohmann::json{{"payload", value}});
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) __builtin_trap();
  }
  if (base::parse_json(out, base::kMaxJsonDepth + 1).is_discarded()) __builtin_trap();
  return 0;
}
