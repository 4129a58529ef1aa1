/*
 * Restarts the program by starting a second copy and then asking this one to exit. The program
 * path and arguments are taken once, at construction, from the caller or from the running process.
 * restart runs the hooks, builds the argument and environment arrays, spawns, and calls exit_fn_
 * only if the spawn worked.
 */
#include "shell/plugins/process.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "shell/plugins/desktop_entry.h"

extern char** environ;

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

// The running program's path; the kernel marks a replaced file " (deleted)".
fs::path running_program() {
  std::string p = current_executable().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() &&
      p.compare(p.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    // Cutting the mark off gives back the path a replacement would have: "/opt/app/run (deleted)"
    // becomes "/opt/app/run".
    p.resize(p.size() - kDeleted.size());
  }
  return fs::path(p);
}

std::vector<std::string> running_args() {
  std::vector<std::string> args;
  // Each argument is ended by a NUL, so empty ones survive: "app\0\0-v\0" gives "app", "" and
  // "-v".
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

}  // namespace

ProcessControl::ProcessControl(ExitFn exit_fn, fs::path program, std::vector<std::string> args)
    : exit_fn_(std::move(exit_fn)),
      program_(program.empty() ? running_program() : std::move(program)),
      args_(args.empty() ? running_args() : std::move(args)) {
  if (args_.empty()) args_.push_back(program_.string());
}

base::Status<std::string> ProcessControl::restart(
    const std::vector<std::string>& extra_environment) const {
  for (const auto& hook : hooks_) hook();
  std::vector<std::string> args = args_;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view current(*entry);
    // The name keeps its '=' so that an extra "PATHEXT=x" does not also push out the inherited
    // PATH.
    const auto name = current.substr(0, current.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : extra_environment) replaced = replaced || extra.starts_with(name);
    if (!replaced) environment.emplace_back(current);
  }
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  std::vector<char*> envp;
  // envp and argv point into the strings, so both string vectors must stay unchanged until the
  // spawn.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) {
    return base::Err(fmt::format("cannot start {}: {}", program_.string(), std::strerror(rc)));
  }
  exit_fn_(0);
  return base::ok();
}

}  // namespace shell::plugins
