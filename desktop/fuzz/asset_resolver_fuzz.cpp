// Request paths of the program's own origin against the compiled-in table.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "assets/asset_server.h"
#include "assets/embedded.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  static const assets::PolicyMap policy{{"default-src", "'self'"}};
  (void)assets::asset_key(path);
  (void)assets::resolve_asset(assets::embedded_asset_table(), path, policy);
  return 0;
}
