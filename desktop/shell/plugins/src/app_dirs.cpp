#include "shell/plugins/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

// XDG_DOWNLOAD_DIR="$HOME/Downloads" from user-dirs.dirs: a quoted value that is either
// absolute or begins with $HOME.
fs::path download_dir() {
  std::ifstream in(xdg_config_home() / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? home_dir() : home_dir() / rest;
    }
    if (!value.empty() && value.front() == '/') return fs::path(value);
  }
  return home_dir() / "Downloads";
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
fs::path xdg_cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

AppDirs AppDirs::from_environment(std::string_view identifier) {
  AppDirs dirs;
  const std::string id(identifier);
  dirs.data = xdg_data_home() / id;
  dirs.local_data = dirs.data;
  dirs.config = xdg_config_home() / id;
  dirs.cache = xdg_cache_home() / id;
  dirs.log = dirs.data / "logs";
  dirs.download = download_dir();
  return dirs;
}

}  // namespace shell::plugins
