/*
 * Prepares the folders the program writes to and clears leftovers from them, reporting problems as
 * text instead of throwing. The folder check builds on the private-folder step, then proves
 * writability by creating a real file. The clean-up runs one shared directory scan with a
 * different name test for each place. No state is kept between calls, so the order is the
 * caller's: a scan of a folder that does not exist simply removes nothing.
 */
#include "setup/data_dirs.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/log.h"
#include "services/updater/updater.h"

namespace app_lib {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "app_lib::setup::data_dirs";

// What mkstemp appends: six letters or digits.
bool mkstemp_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    // The cast matters: isalnum is undefined for negative values, which a plain char holds for
    // non-ASCII bytes.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::size_t remove_matching(const fs::path& dir,
                            const std::function<bool(std::string_view)>& ours) {
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets ec, so the loop body is skipped and the count stays 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name)) continue;
    std::error_code type_error;
    // is_regular_file follows links, so a link to a file passes it; the is_symlink test is what
    // excludes links.
    if (!it->is_regular_file(type_error) || it->is_symlink(type_error)) continue;
    if (fs::remove(it->path(), type_error)) {
      ++removed;
      base::log::info(kTarget, "Removed a stale temporary file: {}", it->path().string());
    }
  }
  return removed;
}

}  // namespace

base::Status<std::string> make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) {
      return base::Err(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
    // Reached only when a parent is missing: the parents get default permissions, then mkdir is
    // tried once more.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
      std::error_code ec;
      fs::create_directories(dir.parent_path(), ec);  // the parents are not ours to restrict
      if (ec) return base::Err(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Err(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
    }
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused as well.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Err(fmt::format("{} is not a folder", dir.string()));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Err(fmt::format("{} belongs to another user", dir.string()));
  }
  // An existing folder with mode 0755, for example, is narrowed here; one already at 0700 is left
  // untouched.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Err(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
  }
  return base::ok();
}

base::Status<std::string> check_data_folder(const fs::path& data_dir) {
  const auto refused = [&](const std::string& why) {
    return base::Err(
        fmt::format("The data folder {} cannot be written: {}", data_dir.string(), why));
  };
  if (auto made = make_private_dir(data_dir); !made.ok()) {
    // make_private_dir names the folder itself; only its reason is kept.
    const std::string& text = made.error();
    // "cannot create /x: Permission denied" becomes "Permission denied"; a text without ": " is
    // kept whole. Searching from the end skips a ": " inside the path.
    const auto colon = text.rfind(": ");
    return refused(colon == std::string::npos ? text : text.substr(colon + 2));
  }
  std::string probe = (data_dir / ".write-check.XXXXXX").string();
  // mkstemp writes the chosen name over the X's in probe, which the unlink below then uses.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return refused(std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::ok();
}

std::size_t remove_stale_temp_files(const fs::path& data_dir, const fs::path& executable) {
  std::size_t removed = remove_matching(data_dir, [](std::string_view name) {
    // "." + store file name + "." + mkstemp suffix; store files end in ".json".
    if (name.size() < 13 || name[0] != '.') return false;
    // For ".settings.json.a1B2c3" the last dot is at 14, giving the suffix "a1B2c3" and the rest
    // ".settings.json".
    const auto dot = name.rfind('.');
    return mkstemp_suffix(name.substr(dot + 1)) && name.substr(0, dot).ends_with(".json");
  });
  removed += remove_matching(data_dir / updater::kDownloadFolder, [](std::string_view name) {
    return name.starts_with("package-") && mkstemp_suffix(name.substr(8));
  });
  if (!executable.empty() && executable.has_parent_path()) {
    // For /opt/bin/app the prefix is ".app.update-", searched for in /opt/bin.
    const std::string prefix = "." + executable.filename().string() + ".update-";
    removed += remove_matching(executable.parent_path(), [&](std::string_view name) {
      return name.starts_with(prefix) && mkstemp_suffix(name.substr(prefix.size()));
    });
  }
  return removed;
}

}  // namespace app_lib
