/*
 * Prepares folders and replaces whole files, turning each failed system call into a text with the
 * step, the path and the errno message. Callers run ensure_dir first, because
 * write_file_atomically does not create the target's folder. Until the rename, all work happens on
 * a temporary file, so every earlier exit only has to drop that file.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace shell::plugins::detail {
namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&)>& before_rename_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Reads errno, so it must run before any other call that could change it.
std::string sys_error(std::string_view step, const fs::path& path) {
  return fmt::format("{} {}: {}", step, path.string(), std::strerror(errno));
}

bool write_all(int fd, std::string_view data) {
  // write() may take only part of the data; the loop goes on with the rest and retries when a
  // signal interrupts it.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void set_before_rename_hook(std::function<void(const fs::path&)> hook) {
  before_rename_hook() = std::move(hook);
}

base::Status<std::string> ensure_dir(const fs::path& dir, bool private_dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  if (!private_dir) return base::ok();
  // lstat does not follow a symbolic link at `dir`, so such a link fails the directory check
  // instead of having its target's mode changed.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::Err(sys_error("cannot stat", dir));
  if (!S_ISDIR(st.st_mode)) return base::Err(fmt::format("{} is not a directory", dir.string()));
  if (st.st_uid != ::geteuid()) {
    return base::Err(fmt::format("{} belongs to another user", dir.string()));
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Err(sys_error("cannot restrict", dir));
  }
  return base::ok();
}

base::Status<std::string> write_file_atomically(const fs::path& target, std::string_view contents,
                                                mode_t mode) {
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file shares the target's folder because rename() cannot cross file systems.
  // mkostemp overwrites the X's in place, hence the writable, NUL-terminated copy.
  std::string templ = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Err(sys_error("cannot create temporary file in", dir));
  const fs::path temp(name.data());
  // The message is built first, since close() and unlink() may overwrite errno.
  auto fail = [&](std::string_view step, const fs::path& p) {
    std::string text = sys_error(step, p);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return base::Err(std::move(text));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the exact mode, unaffected by the umask.
  if (::fchmod(fd, mode) != 0) return fail("cannot set mode of", temp);
  if (!write_all(fd, contents)) return fail("cannot write", temp);
  if (::fsync(fd) != 0) return fail("cannot flush", temp);
  if (::close(fd) != 0) {
    // Linux frees the descriptor even when close() fails; closing it again could hit one that
    // another thread has just opened.
    fd = -1;
    return fail("cannot close", temp);
  }
  fd = -1;
  if (auto& hook = before_rename_hook()) hook(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("cannot replace", target);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The data is in place already; a folder that cannot be flushed is not worth a failure.
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return base::ok();
}

}  // namespace shell::plugins::detail
