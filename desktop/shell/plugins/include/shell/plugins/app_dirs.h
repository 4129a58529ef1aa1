// AppDirs: the folders the file-system scope's variables stand for ("$APPDATA" and the like),
// and the XDG base directories the autostart and URL-handler entries are written under.
//
// A plain value; inside the app it is filled from shell::AppPaths (see plugins.h app_dirs). The
// xdg_* functions read the environment at each call (nothing is cached), so tests may point
// XDG_* at temporary folders. No folder is created.
#pragma once

#include <filesystem>
#include <vector>

namespace shell::plugins {

struct AppDirs {
  std::filesystem::path data;        // $APPDATA
  std::filesystem::path local_data;  // $APPLOCALDATA
  std::filesystem::path config;      // $APPCONFIG
  std::filesystem::path cache;       // $APPCACHE
  std::filesystem::path log;         // $APPLOG
  std::filesystem::path download;    // $DOWNLOAD
};

// $XDG_DATA_HOME, $XDG_CONFIG_HOME with their defaults under $HOME (an unset, empty or relative
// value counts as unset, as the base-directory rules say).
std::filesystem::path xdg_data_home();
std::filesystem::path xdg_config_home();
std::filesystem::path home_dir();
// $XDG_DATA_DIRS in order, relative entries left out; "/usr/local/share:/usr/share" when unset
// or empty.
std::vector<std::filesystem::path> xdg_data_dirs();

}  // namespace shell::plugins
