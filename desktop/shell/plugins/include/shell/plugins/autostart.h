// Autostart: the XDG autostart entry that starts the program when the user logs in.
//
// The entry is $XDG_CONFIG_HOME/autostart/<name>.desktop (XDG_CONFIG_HOME defaulting to
// ~/.config), read at each call so tests can point it at a temporary folder. Its Exec line runs
// the given program with the launch arguments ("--hidden"), quoted by the Desktop Entry rules.
//
// Thread-safety: the object is constant after construction; calls from several threads only
// race on the file itself, and each write replaces the entry atomically.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell::plugins {

class Autostart {
 public:
  // `name`: the entry's file name without ".desktop" and its Name= value. `program`: the
  // executable to start; empty means the running one.
  Autostart(std::string name, std::vector<std::string> args, std::filesystem::path program = {});

  // True when the entry exists and is not switched off with Hidden=true.
  base::Result<bool, std::string> is_enabled() const;
  // Writes (or rewrites) the entry.
  base::Status<std::string> enable() const;
  // When the entry is there and enabled but starts another executable (a build tree's, after the
  // program was installed), rewrites it for this one. True when it was rewritten.
  base::Result<bool, std::string> follow_program() const;
  // Removes the entry; removing a missing entry succeeds.
  base::Status<std::string> disable() const;

  std::filesystem::path entry_path() const;

 private:
  base::Result<std::string, std::string> entry_text() const;

  const std::string name_;
  const std::vector<std::string> args_;
  const std::filesystem::path program_;
};

}  // namespace shell::plugins
