#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/process_lister.h"

namespace platform {
namespace {

std::optional<std::uint32_t> parse_pid(const char* name) {
  if (!*name) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The "Name:" line of /proc/PID/status (the kernel unescapes nothing but a newline, which it
// writes as "\n").
std::optional<std::string> status_name(const std::string& dir) {
  int fd = ::open((dir + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<std::size_t>(n));
  if (text.substr(0, 5) != "Name:") return std::nullopt;
  text.remove_prefix(5);
  while (!text.empty() && (text.front() == '\t' || text.front() == ' ')) text.remove_prefix(1);
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::optional<std::string> read_process_executable(const std::string& proc_root, std::uint32_t pid) {
  std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  std::string path(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<ProcessEntry> ProcProcessLister::list() {
  std::vector<ProcessEntry> out;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    ProcessEntry p;
    p.pid = *pid;
    p.executable_path = read_process_executable(root_, *pid);
    if (p.executable_path) {
      auto slash = p.executable_path->rfind('/');
      p.name = slash == std::string::npos ? *p.executable_path : p.executable_path->substr(slash + 1);
    } else if (auto name = status_name(root_ + "/" + entry->d_name)) {
      p.name = std::move(*name);
    } else {
      continue;  // gone meanwhile
    }
    out.push_back(std::move(p));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace platform
