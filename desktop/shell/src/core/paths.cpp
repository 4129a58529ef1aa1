/*
 * Builds an application's folders from the XDG environment variables, with the customary places
 * under HOME as fallback.
 */
#include <cstdlib>

#include "shell/app.h"

namespace shell {

AppPaths AppPaths::for_identifier(const std::string& identifier,
                                  const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* name) -> std::string {
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  std::filesystem::path home = env("HOME");
  // XDG says relative values are to be ignored.
  auto base = [&](const char* name, const std::filesystem::path& fallback) {
    // An unset variable yields an empty path, which is not absolute, so unset, empty and relative
    // values such as "cache" all end in the fallback.
    std::filesystem::path value = env(name);
    return value.is_absolute() ? value : fallback;
  };
  AppPaths paths;
  paths.data = base("XDG_DATA_HOME", home / ".local/share") / identifier;
  paths.local_data = paths.data;
  paths.config = base("XDG_CONFIG_HOME", home / ".config") / identifier;
  paths.cache = base("XDG_CACHE_HOME", home / ".cache") / identifier;
  paths.log = paths.data / "logs";
  // The user's shared folder, so no identifier is appended.
  paths.download = base("XDG_DOWNLOAD_DIR", home / "Downloads");
  return paths;
}

}  // namespace shell
