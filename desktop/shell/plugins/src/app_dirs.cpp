#include "shell/plugins/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

fs::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  fs::path p(value);
  return p.is_absolute() ? p : fs::path();
}

fs::path base_dir(const char* variable, const char* fallback_under_home) {
  fs::path p = absolute_env(variable);
  return p.empty() ? home_dir() / fallback_under_home : p;
}

}  // namespace

fs::path home_dir() {
  fs::path home = absolute_env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

fs::path xdg_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace shell::plugins
