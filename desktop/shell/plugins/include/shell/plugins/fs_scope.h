// The file-system plug-in's core: the scope of paths the pages may read and write, and the two
// file operations the pages use (read_file, write_text_file).
//
// A scope is a list of allow patterns and deny patterns. A pattern begins with a folder
// variable ("$APPDATA", "$APPCONFIG", "$APPLOCALDATA", "$APPCACHE", "$APPLOG", "$DOWNLOAD") or an
// absolute path, followed by '/'-separated parts where '*' matches any run of characters inside
// one part, '?' one character, and a part "**" any number of parts (also none):
// "$APPDATA/*" is a direct child of the data folder, "$APPDATA/**" anything below it.
//
// A path whose lexical form lies outside the scope is refused before the disk is touched. Every
// other path is canonicalised before it is checked: it must be absolute, and ".." parts and
// symbolic links are resolved first, so neither can lead out of the scope. The checked path is
// then opened without following a symbolic link at any step (openat2 RESOLVE_NO_SYMLINKS, or a
// walk with O_NOFOLLOW), and what was opened must be a regular file: a folder swapped for a link
// between the check and the open makes the operation fail instead of escaping. A path is allowed
// when it matches an allow pattern or was added with allow_path(), and matches no deny pattern.
//
// Thread-safety: FsScope and FileSystem are safe to use from any thread (allow_path takes a
// writer lock, checks a reader lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "shell/plugins/app_dirs.h"

namespace shell::plugins {

class FsScope {
 public:
  FsScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
          const AppDirs& dirs);

  // Checks a path that resolve_existing or resolve_for_write gave.
  bool is_allowed(const std::filesystem::path& canonical) const;
  // The check of a path as the page wrote it, made before the disk is touched: false when its
  // lexical form (".." folded) lies outside the scope, so that a path outside answers "forbidden"
  // whether or not it exists. The base folders count both as given and resolved.
  bool may_allow(const std::filesystem::path& given) const;

  // Adds one path (a file the user picked in a dialog) for the rest of the run. The path is
  // canonicalised like a write target, so it need not exist yet. False when it cannot be.
  bool allow_path(const std::filesystem::path& path);

 private:
  struct Pattern {
    std::vector<std::string> parts;  // base folder's parts, then the glob parts
  };
  static bool match(const Pattern& pattern, const std::vector<std::string>& parts);
  std::vector<Pattern> compile(const std::vector<std::string>& patterns, const AppDirs& dirs);

  std::vector<Pattern> allow_;  // constant after construction
  std::vector<Pattern> deny_;   // constant after construction
  mutable base::SharedMutex mutex_;
  std::set<std::filesystem::path> picked_ GUARDED_BY(mutex_);  // resolved and as given
};

// The canonical form of an existing absolute path (symbolic links and ".." resolved).
base::Result<std::filesystem::path, std::string> resolve_existing(const std::filesystem::path& p);

// The canonical form of a path to be written: its folder must exist and is resolved; the last
// part must be a plain name; when it is an existing symbolic link, its target is the result
// (a dangling link is refused).
base::Result<std::filesystem::path, std::string> resolve_for_write(const std::filesystem::path& p);

class FileSystem {
 public:
  explicit FileSystem(std::shared_ptr<FsScope> scope) : scope_(std::move(scope)) {}

  // The bytes of a regular file inside the scope. Errors: "forbidden path: {}" for a path
  // outside the scope (or not absolute), or the system's error text.
  base::Result<std::vector<std::uint8_t>, std::string> read_file(
      const std::filesystem::path& p) const;

  // Creates or truncates a file inside the scope and writes `text` (its folder must exist).
  base::Status<std::string> write_text_file(const std::filesystem::path& p,
                                            std::string_view text) const;

  FsScope& scope() const { return *scope_; }

 private:
  std::shared_ptr<FsScope> scope_;
};

namespace fs_hooks {
// Test hook: runs between the scope check and the open of read_file and write_text_file.
void set_fs_after_check_hook(std::function<void(const std::filesystem::path& checked)> hook);
}  // namespace fs_hooks

}  // namespace shell::plugins
