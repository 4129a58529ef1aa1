/*
 * Lists the running processes from a proc directory. Each numeric entry yields the executable's
 * path and file name or, where the exe link cannot be read, the kernel's short name. list() keeps
 * those short names for its next call, so it need not read them again.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/process_lister.h"

namespace platform {
namespace {

std::optional<std::uint32_t> parse_pid(const char* name) {
  if (!*name) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    // Checked at each digit, so v is at most 4294967295 before the next step and the 64-bit
    // product cannot overflow. "4294967296" gives nothing.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The process's name as the kernel keeps it (the "Name:" line of /proc/PID/status holds the
// same text): /proc/PID/comm, which is far cheaper to read than the whole status.
std::optional<std::string> kernel_name(int proc_fd, const char* pid) {
  char path[sizeof(dirent::d_name) + 8];
  std::snprintf(path, sizeof path, "%s/comm", pid);
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string name(buf, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<std::string> exe_link(int proc_fd, const char* pid) {
  char path[sizeof(dirent::d_name) + 8];
  std::snprintf(path, sizeof path, "%s/exe", pid);
  char buf[4096];
  ssize_t n = ::readlinkat(proc_fd, path, buf, sizeof buf);
  // readlinkat() cuts a long target without an error, so a full buffer may hold only part of the
  // path and is refused.
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The kernel adds this suffix once the running file has been unlinked: "/usr/bin/app (deleted)"
  // becomes "/usr/bin/app".
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted))
    target.resize(target.size() - kDeleted.size());
  return target;
}

}  // namespace

std::optional<std::string> read_process_executable(const std::string& proc_root,
                                                   std::uint32_t pid) {
  std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted))
    path.resize(path.size() - kDeleted.size());
  return path;
}

// Replaces kernel_names_ without a lock, so calls on one lister must not overlap. A directory that
// cannot be opened gives an empty list.
std::vector<ProcessEntry> ProcProcessLister::list() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  const int proc_fd = ::dirfd(dir);
  std::unordered_map<std::uint32_t, std::string> names_now;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    ProcessEntry p;
    p.pid = *pid;
    // Kernel threads have no executable, and other users' links may be unreadable; such processes
    // stay in the list under a kernel name.
    p.executable_path = exe_link(proc_fd, entry->d_name);
    if (p.executable_path) {
      auto slash = p.executable_path->rfind('/');
      p.name =
          slash == std::string::npos ? *p.executable_path : p.executable_path->substr(slash + 1);
    } else if (auto known = kernel_names_.find(*pid); known != kernel_names_.end()) {
      p.name = known->second;
      names_now.emplace(*pid, p.name);
    } else if (auto name = kernel_name(proc_fd, entry->d_name)) {
      p.name = std::move(*name);
      names_now.emplace(*pid, p.name);
    } else {
      continue;  // gone meanwhile
    }
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  // Only pids that needed a kernel name in this pass are carried over, so processes that ended
  // drop out and the map does not grow.
  kernel_names_ = std::move(names_now);
  // readdir() promises no order, so the order by pid is made here.
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace platform
