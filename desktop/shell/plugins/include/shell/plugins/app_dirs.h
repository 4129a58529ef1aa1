// AppDirs: the application's own folders, derived from its identifier and the XDG base
// directories, and the user's download folder.
//
// A plain value; `from_environment` reads the environment and the user-dirs file each time it is
// called (nothing is cached), so tests may point XDG_* at temporary folders. No folder is created.
#pragma once

#include <filesystem>
#include <string_view>

namespace shell::plugins {

struct AppDirs {
  std::filesystem::path data;        // $XDG_DATA_HOME/<identifier>
  std::filesystem::path local_data;  // the same folder: Linux has no separate local data
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // <data>/logs
  std::filesystem::path download;    // XDG_DOWNLOAD_DIR of user-dirs.dirs, else ~/Downloads

  static AppDirs from_environment(std::string_view identifier);
};

// $XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_CACHE_HOME with their defaults under $HOME
// (an unset, empty or relative value counts as unset, as the base-directory rules say).
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_cache_home();
std::filesystem::path home_dir();

}  // namespace shell::plugins
