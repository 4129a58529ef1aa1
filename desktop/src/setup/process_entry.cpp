#include "setup/process_entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/log.h"

namespace app_lib {

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return false;
    if (i + extra >= text.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

int process_entry(const std::function<base::Status<AppError>()>& run) {
  if (const char* value = std::getenv(kUpdateRestartVariable); value && is_valid_utf8(value)) {
    ::unsetenv(kUpdateRestartVariable);
    std::fputs("Restarting after update \u2014 waiting for previous instance to exit\n", stderr);
    std::fflush(stderr);
    std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  }
  std::fputs("Starting application...\n", stderr);
  std::fflush(stderr);

  auto result = run();
  if (result.ok()) return 0;
  if (base::log::enabled(base::log::Level::error)) {
    base::log::error("Pellix", "Application failed to start: {}", result.error().to_string());
    base::log::flush();
  }
  return 1;
}

}  // namespace app_lib
