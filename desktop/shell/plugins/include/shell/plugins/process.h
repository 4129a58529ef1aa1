// Process control for the pages and the program: exit with a code, and restart (start the same
// program again with the same arguments and environment, then exit).
//
// The program's path is read from /proc/self/exe when the object is made. A restart after an
// update starts the file now at that path (the new version), not the replaced file the running
// process was loaded from.
//
// Thread-safety: exit() and restart() may be called from any thread; the hooks run on the
// caller's thread. on_before_restart() is for set-up, before other threads call restart().
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell::plugins {

class ProcessControl {
 public:
  using ExitFn = std::function<void(int code)>;

  // `exit_fn` ends the program (the app's exit with a code). `program` and `args` default to
  // the running program and its argument vector (program name first).
  explicit ProcessControl(ExitFn exit_fn, std::filesystem::path program = {},
                          std::vector<std::string> args = {});

  void exit(int code) const { exit_fn_(code); }

  // Runs the before-restart hooks (for example: the single-instance lock is freed so the new
  // process can take it), starts the program with posix_spawn and the current environment plus
  // `extra_environment` ("NAME=VALUE" entries, replacing variables of those names), then calls
  // exit(0). This process's own environment is never changed (other threads may be reading it).
  // When the program cannot be started, nothing exits and the error is returned.
  base::Status<std::string> restart(const std::vector<std::string>& extra_environment = {}) const;

  void on_before_restart(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  ExitFn exit_fn_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace shell::plugins
