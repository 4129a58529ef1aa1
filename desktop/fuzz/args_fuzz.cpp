// Argument extraction from a page's JSON payload, for every supported type.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shell/invoke.h"

namespace {

// Asks for the same field as a plain T and as an optional; both results are dropped, so only a
// crash or a sanitizer report counts.
template <class T>
void read_as(const shell::Invoke& invoke) {
  (void)shell::arg<T>(invoke, "value");
  (void)shell::arg<std::optional<T>>(invoke, "value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::json payload =
      base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (payload.is_discarded()) return 0;
  shell::Invoke invoke;
  invoke.command = "fuzz";
  // Wrapped under the key read_as asks for: the input 5 becomes {"value": 5}, which is then read
  // as each type below, matching or not.
  invoke.payload = nlohmann::json{{"value", std::move(payload)}};
  read_as<std::string>(invoke);
  read_as<bool>(invoke);
  read_as<std::uint32_t>(invoke);
  read_as<std::uint64_t>(invoke);
  read_as<std::int64_t>(invoke);
  read_as<double>(invoke);
  read_as<nlohmann::json>(invoke);
  return 0;
}
