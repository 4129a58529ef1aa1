// The Fluent resources compiled into the program: the native texts (tray menu, quit dialog
// and the small windows' titles) in English, Danish, Swedish, Slovak and Spanish. Constant
// data; thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace app_lib::i18n {

struct EmbeddedResource {
  std::string_view locale;  // "en-US", "da-DK", "sv-SE", "sk-SK", "es-ES"
  std::string_view source;  // FTL text, UTF-8, CR LF line ends
};

extern const std::array<EmbeddedResource, 5> kResources;

// The resource of exactly this locale code; English for any other code.
std::string_view resource_for(std::string_view locale);

}  // namespace app_lib::i18n
