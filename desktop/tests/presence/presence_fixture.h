// Shared by the autostart, screenshot and context-capture tests: the log captured as text, a
// running headless application with the store and autostart plug-ins and the program's
// dispatcher over a temporary XDG tree, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/dispatcher_app.h"
#include "support/logged_test.h"
#include "testing/temp_dir.h"

namespace presence_test {

namespace fs = std::filesystem;
using pellix_test::TempDir;

inline void write_file(const fs::path& p, const std::string& bytes,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The smallest valid PNG header and then some bytes.
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-rest-of-picture";

using pellix_test::LoggedTest;

// A running app over `root` ("data", "config" and "cache" under it) with the program's
// dispatcher and the Container.
class PresenceApp : public pellix_test::DispatcherApp {
 public:
  explicit PresenceApp(const fs::path& root, const std::function<void(shell::Builder&)>& extra = {})
      : DispatcherApp(
            root,
            [](const app_lib::Container& c) { return app_lib::make_dispatcher(c.audio_host); },
            extra) {}
};

}  // namespace presence_test
