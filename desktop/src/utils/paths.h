// The application's own directories, derived from its identifier under the XDG base
// directories. Pure functions of the environment; thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace app_lib::utils {

inline constexpr std::string_view kBundleIdentifier = "com.pellix.io";

// $XDG_DATA_HOME/<identifier> (default ~/.local/share/<identifier>).
std::filesystem::path app_data_dir();
// <app data dir>/logs.
std::filesystem::path app_log_dir();

}  // namespace app_lib::utils
