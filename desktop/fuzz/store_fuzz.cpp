// A store file's contents as found on disk.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "atomic_file.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  nlohmann::json value = shell::plugins::detail::parse_store_text(
      std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json", error);
  if (!value.is_object()) __builtin_trap();
  // A file nested too deeply is unreadable, not loaded.
  if (!value.empty() &&
      base::json_depth(error.empty() ? std::string_view(reinterpret_cast<const char*>(data), size)
                                     : std::string_view()) > base::kMaxJsonDepth) {
    __builtin_trap();
  }
  const std::string saved = value.dump(2);  // what the next save writes
  (void)saved;
  return 0;
}
