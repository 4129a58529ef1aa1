#include "setup/process_entry.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "app_config.h"
#include "base/log.h"

namespace app_lib {

EntryRequest entry_request(const std::vector<std::string_view>& args) {
  // args[0] is the program itself.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if (arg == "--version") return EntryRequest::version;
    if (arg == "--help" || arg == "-h") return EntryRequest::help;
  }
  return EntryRequest::run;
}

std::string version_text() {
  return fmt::format("{} {}\n", config::kProductName, config::kPackageVersion);
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      "Usage: {0} [--hidden] [URL]\n"
      "{1} {2}: {3}. It lives in the system tray; starting it again while it\n"
      "runs brings its window to the front.\n"
      "\n"
      "  --hidden     start in the tray, with the main window hidden\n"
      "  URL          a {4}: or {5}: link to open in the main window\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "\n"
      "Environment: APP_ENV chooses the back end (development, staging; anything else is\n"
      "production) unless one was chosen in the settings.\n",
      program, config::kProductName, config::kPackageVersion, config::kDescription, "pellix",
      config::kBundleIdentifier);
}

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  const EntryRequest request = entry_request(args);
  if (request == EntryRequest::run) return std::nullopt;
  std::string program = "pellix";
  if (!args.empty() && !args[0].empty()) {
    std::string_view name = args[0];
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (!name.empty()) program = name;
  }
  const std::string text = request == EntryRequest::version ? version_text() : usage_text(program);
  const bool written = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  return written ? 0 : 1;
}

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
