// The bridge's message as a page sends it: one invoke text, or the array of several.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "shell/backend.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto keyed = shell::decode_page_messages(text, "k");
  auto open = shell::decode_page_messages(text, "");
  if (keyed.ok() && !open.ok()) __builtin_trap();  // the key only ever refuses more
  // Too deep or too large is refused before anything is built from it.
  if (open.ok() &&
      (base::json_depth(text) > base::kMaxJsonDepth || text.size() > shell::kMaxPageMessageBytes)) {
    __builtin_trap();
  }
  if (open.ok()) {
    auto copy = open.value();  // copying what was accepted must be safe
    (void)copy;
  }
  return 0;
}
