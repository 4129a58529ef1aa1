// A launch message as a local client sends it to the running instance.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/plugins/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto launch = shell::plugins::decode_launch(line);
  if (launch) {
    auto again = shell::plugins::decode_launch(shell::plugins::encode_launch(*launch));
    if (!again || again->args != launch->args || again->cwd != launch->cwd) __builtin_trap();
  }
  return 0;
}
