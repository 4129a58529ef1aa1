/*
 * Decides which absolute paths may be touched, and reads or writes files only on paths that pass.
 * FsScope compiles allow and deny globs into lists of path parts and also keeps paths picked at
 * run time, which a lock guards. Reading and writing take the same steps in the same order: check
 * the path as written, resolve its links, check the resolved path, then open it without following
 * a link. What was opened must also prove to be a regular file before any byte moves.
 */
#include "shell/plugins/fs_scope.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

namespace shell::plugins {
namespace fs = std::filesystem;

namespace {

// Drops the root and the empty part left by a trailing slash, so "/a/b/" and "a/b" both give {a,
// b}. Code that must tell absolute from relative has to test that before calling.
std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

// '*' any run within one part, '?' one character.
bool match_part(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p, ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star takes one more character and matching restarts behind
      // it. With "*.txt" on "a.b.txt" the first dot fits, 't' fails against 'b', and the star
      // grows until the second dot fits.
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after the trailing stars means failure: "a?" does not match "a".
  return p == pattern.size();
}

bool match_parts(const std::vector<std::string>& pat, size_t pi,
                 const std::vector<std::string>& txt, size_t ti) {
  if (pi == pat.size()) return ti == txt.size();
  if (pat[pi] == "**") {
    for (size_t k = ti; k <= txt.size(); ++k) {
      if (match_parts(pat, pi + 1, txt, k)) return true;
    }
    return false;
  }
  return ti < txt.size() && match_part(pat[pi], txt[ti]) && match_parts(pat, pi + 1, txt, ti + 1);
}

fs::path canonical_base(const fs::path& dir) {
  std::error_code ec;
  // weakly_canonical also takes a folder that does not exist yet: it resolves the leading part
  // that exists and normalizes the rest.
  fs::path c = fs::weakly_canonical(dir, ec);
  return ec ? dir.lexically_normal() : c;
}

// One callback for the whole process, empty until set. Reading and writing run it between the last
// path check and the open.
std::function<void(const fs::path&)>& after_check_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

// Opens the checked, canonical `path` without following a symbolic link at any step, so that
// a folder swapped for a link after the check cannot lead elsewhere (ELOOP instead).
int open_without_links(const fs::path& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  // openat2 fails with EINVAL if a mode is given while the flags create nothing.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // O_NOFOLLOW covers only the last part of a path; RESOLVE_NO_SYMLINKS extends the refusal to the
  // folders before it.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only ENOSYS leads on to the walk below. Any other error, ELOOP included, is the kernel's
  // answer and goes back with errno intact.
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before openat2: walk down from "/" one folder at a time, never following a link.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  const std::vector<std::string> parts = parts_of(path);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The caller's flags and mode apply to the last part alone. For the folders before it, O_PATH
    // with O_NOFOLLOW would open a link itself, so O_DIRECTORY is what turns the link away.
    int next = last
                   ? ::openat(dir, parts[i].c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode)
                   : ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close() may overwrite errno, and the callers build their message from it.
    const int saved = errno;
    ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
  }
  // For "/" the loop never runs and the root's own descriptor is returned; the callers then reject
  // it as not a regular file.
  return dir;
}

std::string forbidden(const fs::path& p) { return fmt::format("forbidden path: {}", p.string()); }

}  // namespace

// Variables and base folders are resolved once, here. is_allowed reads both lists without taking
// the lock.
FsScope::FsScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 const AppDirs& dirs)
    : allow_(compile(allow, dirs)), deny_(compile(deny, dirs)) {}

std::vector<FsScope::Pattern> FsScope::compile(const std::vector<std::string>& patterns,
                                               const AppDirs& dirs) {
  const std::pair<std::string_view, const fs::path*> vars[] = {
      {"$APPCONFIG", &dirs.config}, {"$APPDATA", &dirs.data}, {"$APPLOCALDATA", &dirs.local_data},
      {"$APPCACHE", &dirs.cache},   {"$APPLOG", &dirs.log},   {"$DOWNLOAD", &dirs.download},
  };
  std::vector<Pattern> out;
  for (const std::string& text : patterns) {
    std::string_view rest = text;
    fs::path base;
    if (!rest.empty() && rest.front() == '$') {
      size_t end = rest.find('/');
      // The name runs up to the first slash and is compared whole, so "$APPDATAX" is not taken for
      // "$APPDATA".
      std::string_view var = rest.substr(0, end);
      for (const auto& [name, dir] : vars) {
        if (var == name) base = *dir;
      }
      if (base.empty()) continue;  // an unknown variable matches nothing
      // Without a slash nothing follows the base: "$DOWNLOAD" matches the folder itself and not
      // its contents.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (!rest.empty() && rest.front() == '/') {
      // Only the base is resolved, so an absolute pattern keeps its folders as written and yields
      // a single form.
      base = "/";
    } else {
      continue;  // relative patterns match nothing
    }
    std::vector<std::string> glob;
    bool climbs = false;
    for (auto& part : parts_of(fs::path(std::string(rest)))) {
      climbs = climbs || part == "." || part == "..";
      glob.push_back(std::move(part));
    }
    if (climbs) continue;  // a pattern with "." or ".." matches nothing
    // The base folder as resolved, and as given when that differs (a folder reached through a
    // link): a page's path may be written either way.
    const std::vector<std::string> resolved = parts_of(canonical_base(base));
    const std::vector<std::string> given = parts_of(base.lexically_normal());
    for (const auto* form : {&resolved, &given}) {
      if (form == &given && given == resolved) break;
      Pattern pattern;
      pattern.parts = *form;
      pattern.parts.insert(pattern.parts.end(), glob.begin(), glob.end());
      if (!pattern.parts.empty()) out.push_back(std::move(pattern));
    }
  }
  return out;
}

bool FsScope::match(const Pattern& pattern, const std::vector<std::string>& parts) {
  return match_parts(pattern.parts, 0, parts, 0);
}

// Deny patterns are tried first, so they win over allow patterns and over picked paths alike. A
// relative path is refused at once because parts_of would make it look absolute.
bool FsScope::is_allowed(const fs::path& canonical) const {
  if (!canonical.is_absolute()) return false;
  const auto parts = parts_of(canonical);
  for (const Pattern& d : deny_) {
    if (match(d, parts)) return false;
  }
  for (const Pattern& a : allow_) {
    if (match(a, parts)) return true;
  }
  base::ReaderLock lock(mutex_);
  return picked_.count(canonical) != 0;
}

// Judges the path's text without touching the disk, with "/a/b/../c" read as "/a/c". A pass is
// only preliminary: links may lead elsewhere, so the resolved path needs its own is_allowed check.
bool FsScope::may_allow(const fs::path& given) const {
  if (!given.is_absolute()) return false;
  return is_allowed(given.lexically_normal());
}

// Adds exactly this path, not the contents of a picked folder. It is resolved before the lock is
// taken, so disk access does not hold up readers.
bool FsScope::allow_path(const fs::path& path) {
  auto resolved = resolve_for_write(path);
  if (!resolved) return false;
  base::WriterLock lock(mutex_);
  picked_.insert(*resolved);
  // The written form is needed too: may_allow looks at it before any link is resolved.
  picked_.insert(path.lexically_normal());
  return true;
}

base::Result<fs::path, std::string> resolve_existing(const fs::path& p) {
  if (!p.is_absolute()) return base::Err(forbidden(p));
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return base::Err(fmt::format("cannot open {}: {}", p.string(), ec.message()));
  return c;
}

// The file may be missing but its folder must exist, so the folder is resolved and the name
// appended. A path ending in "/" has no file name and is refused.
base::Result<fs::path, std::string> resolve_for_write(const fs::path& p) {
  if (!p.is_absolute()) return base::Err(forbidden(p));
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return base::Err(forbidden(p));
  std::error_code ec;
  fs::path dir = fs::canonical(p.parent_path(), ec);
  if (ec)
    return base::Err(fmt::format("cannot open {}: {}", p.parent_path().string(), ec.message()));
  fs::path target = dir / name;
  // An existing link is replaced by its destination, so the caller's check applies to the file
  // that would be written. A dangling link is refused.
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    fs::path resolved = fs::canonical(target, ec);
    if (ec) return base::Err(forbidden(p));
    return resolved;
  }
  return target;
}

base::Result<std::vector<std::uint8_t>, std::string> FileSystem::read_file(
    const fs::path& p) const {
  // Checked before resolving, so a path outside the scope gets the same error whether or not it
  // exists.
  if (!scope_->may_allow(p)) return base::Err(forbidden(p));
  auto resolved = resolve_existing(p);
  if (!resolved) return base::Err(std::move(resolved).error());
  if (!scope_->is_allowed(*resolved)) return base::Err(forbidden(p));
  if (after_check_hook()) after_check_hook()(*resolved);
  // The checked path is link-free; a link put anywhere on it since is refused, not followed.
  int fd = open_without_links(*resolved, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return base::Err(fmt::format("cannot open {}: {}", p.string(), std::strerror(errno)));
  struct stat st {};
  // fstat looks at the opened file itself, not at its name again. O_NONBLOCK let the open return
  // even for a FIFO without a writer, which is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err(fmt::format("cannot read {}: not a regular file", p.string()));
  }
  std::vector<std::uint8_t> bytes;
  // The size is only a hint for the allocation; the loop reads until end of file, even if the file
  // grows meanwhile.
  bytes.reserve(static_cast<size_t>(st.st_size));
  std::uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = fmt::format("cannot read {}: {}", p.string(), std::strerror(errno));
      ::close(fd);
      return base::Err(std::move(text));
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return bytes;
}

base::Status<std::string> FileSystem::write_text_file(const fs::path& p,
                                                      std::string_view text) const {
  if (!scope_->may_allow(p)) return base::Err(forbidden(p));
  auto resolved = resolve_for_write(p);
  if (!resolved) return base::Err(std::move(resolved).error());
  if (!scope_->is_allowed(*resolved)) return base::Err(forbidden(p));
  if (after_check_hook()) after_check_hook()(*resolved);
  int fd = open_without_links(*resolved, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
  if (fd < 0)
    return base::Err(fmt::format("cannot write {}: {}", p.string(), std::strerror(errno)));
  // What was opened must be a plain file; only then is it emptied.
  struct stat st {};
  // The order of the tests matters: ftruncate runs only once the file is known to be regular.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return base::Err(fmt::format("cannot write {}: not a regular file", p.string()));
  }
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = fmt::format("cannot write {}: {}", p.string(), std::strerror(errno));
      ::close(fd);
      return base::Err(std::move(err));
    }
    // write() may take less than it was offered: after 4 of 10 bytes, the next round sends the
    // remaining 6.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result decides success too.
  if (::close(fd) != 0) {
    return base::Err(fmt::format("cannot write {}: {}", p.string(), std::strerror(errno)));
  }
  return base::ok();
}

void fs_hooks::set_fs_after_check_hook(std::function<void(const fs::path&)> hook) {
  after_check_hook() = std::move(hook);
}

}  // namespace shell::plugins
