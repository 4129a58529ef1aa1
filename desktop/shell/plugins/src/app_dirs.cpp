/*
 * Works out the user's home folder and the XDG base folders from environment variables, with fixed
 * fallbacks. A single-folder variable that is unset, empty or relative counts as missing. Values
 * are read afresh on each call, and no folder is created or checked for existence.
 */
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
  // Without a usable HOME, the passwd entry of the effective user decides, and "/" is the last
  // resort.
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return fs::path("/");
}

fs::path xdg_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
fs::path xdg_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }

std::vector<fs::path> xdg_data_dirs() {
  const char* value = std::getenv("XDG_DATA_DIRS");
  std::string text = value != nullptr && *value != '\0' ? value : "/usr/local/share:/usr/share";
  std::vector<fs::path> dirs;
  size_t start = 0;
  // With "<=" the empty piece after a trailing colon is visited too. "/a::b:/c" gives /a and /c;
  // if no piece is absolute the list is empty, without the defaults.
  while (start <= text.size()) {
    size_t end = text.find(':', start);
    if (end == std::string::npos) end = text.size();
    fs::path dir(text.substr(start, end - start));
    if (dir.is_absolute()) dirs.push_back(dir);
    start = end + 1;
  }
  return dirs;
}

}  // namespace shell::plugins
