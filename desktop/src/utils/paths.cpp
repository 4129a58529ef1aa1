/*
 * Builds the application's data and log paths from the environment without creating any folder.
 */
#include "utils/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace app_lib::utils {
namespace {

std::filesystem::path home_dir() {
  // An empty HOME counts as unset. The user's passwd entry is tried next, and /tmp is the last
  // resort, so the result is never missing.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::filesystem::path xdg_dir(const char* variable, const char* fallback) {
  // Relative values are invalid by the XDG rules and are ignored.
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return home_dir() / fallback;
}

}  // namespace

std::filesystem::path app_data_dir() {
  return xdg_dir("XDG_DATA_HOME", ".local/share") / std::string(kBundleIdentifier);
}

std::filesystem::path app_log_dir() { return app_data_dir() / "logs"; }

}  // namespace app_lib::utils
