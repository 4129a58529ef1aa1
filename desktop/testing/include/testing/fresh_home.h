// A fresh home for the program under test: XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME
// point at "data", "config" and "cache" under one folder (and, for a run of the whole program,
// XDG_RUNTIME_DIR at "runtime", with a relative WAYLAND_DISPLAY made a full path). Every fixture
// that starts the application sets its folders through this, so a test never reads or writes the
// user's own.
//
// The variables stay set when the object goes: threads a test leaves behind may still read
// them, and the next test's home sets them anew.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testing/temp_dir.h"

namespace pellix_test {

class FreshHome {
 public:
  enum class Runtime { no, yes };

  // A new temporary folder (removed with the object) as the home.
  explicit FreshHome(Runtime runtime = Runtime::no) { enter(dir_.path(), runtime); }

  // Points the variables at folders under `root`, which the caller owns (a second run of the
  // program over the same home, a child process in its parent's). With Runtime::yes the four
  // folders are made, the runtime folder private to its owner as a session's is; otherwise
  // nothing is made, and the program makes what it needs.
  static void enter(const std::filesystem::path& root, Runtime runtime = Runtime::no) {
    if (runtime == Runtime::yes) {
      for (const char* dir : {"runtime", "data", "config", "cache"})
        std::filesystem::create_directories(root / dir);
      std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
      // A session names its Wayland socket relative to the runtime folder (WAYLAND_DISPLAY
      // "wayland-0"): it keeps pointing at the compositor as a full path, else the web
      // processes of a program started after the move find no display and end at once.
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
      if (wayland && *wayland && *wayland != '/' && runtime_dir && *runtime_dir) {
        ::setenv("WAYLAND_DISPLAY", (std::filesystem::path(runtime_dir) / wayland).c_str(), 1);
      }
      ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
    }
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }

  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
};

}  // namespace pellix_test
