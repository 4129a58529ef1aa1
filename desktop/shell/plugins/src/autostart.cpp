/*
 * Starts a program at login through a desktop entry in the user's autostart folder. The entry file
 * is the only state: enabling writes it, disabling deletes it, and the queries read it again each
 * time. entry_text builds the contents for both enable and follow_program, so the command compared
 * is the command that would be written.
 */
#include "shell/plugins/autostart.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "atomic_file.h"
#include "shell/plugins/app_dirs.h"
#include "shell/plugins/desktop_entry.h"

namespace shell::plugins {
namespace fs = std::filesystem;

Autostart::Autostart(std::string name, std::vector<std::string> args, fs::path program)
    : name_(std::move(name)), args_(std::move(args)), program_(std::move(program)) {}

fs::path Autostart::entry_path() const {
  return xdg_config_home() / "autostart" / (name_ + ".desktop");
}

base::Result<bool, std::string> Autostart::is_enabled() const {
  const fs::path path = entry_path();
  std::error_code ec;
  // exists() also returns false on an error, so `ec` separates a missing file, which means
  // disabled, from one that cannot be examined.
  if (!fs::exists(path, ec)) {
    if (ec) return base::Err(fmt::format("cannot look at {}: {}", path.string(), ec.message()));
    return false;
  }
  std::ifstream in(path);
  if (!in) return base::Err(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  // An entry can be present yet switched off with Hidden=true; without that key it counts as
  // enabled.
  return desktop_entry_value(text.str(), "Hidden") != "true";
}

base::Result<std::string, std::string> Autostart::entry_text() const {
  // The name becomes a file name, so a slash would lead to another folder.
  if (name_.empty() || name_.find('/') != std::string::npos || name_ == "." || name_ == "..") {
    return base::Err(fmt::format("invalid autostart entry name \"{}\"", name_));
  }
  std::vector<std::string> argv;
  // If the running program's path cannot be found, argv starts with an empty string and exec_value
  // refuses it.
  fs::path program = program_.empty() ? current_executable() : program_;
  argv.push_back(program.string());
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto exec = exec_value(argv);
  if (!exec) return base::Err(fmt::format("cannot write the autostart entry: {}", exec.error()));
  return application_entry(name_, *exec, {"StartupNotify=false", "X-GNOME-Autostart-enabled=true"});
}

base::Status<std::string> Autostart::enable() const {
  auto text = entry_text();
  if (!text) return base::Err(text.error());
  const fs::path path = entry_path();
  if (auto dir = detail::ensure_dir(path.parent_path(), false); !dir) return dir;
  return detail::write_file_atomically(path, *text, 0644);
}

// Returns true only when the entry was rewritten. A disabled entry is left alone, so this never
// turns autostart on.
base::Result<bool, std::string> Autostart::follow_program() const {
  auto enabled = is_enabled();
  if (!enabled) return base::Err(enabled.error());
  if (!*enabled) return false;
  auto text = entry_text();
  if (!text) return base::Err(text.error());
  std::ifstream in(entry_path());
  std::stringstream current;
  current << in.rdbuf();
  // Only Exec is compared, so edits to other keys alone cause no rewrite; when the command
  // differs, the whole file is replaced.
  if (desktop_entry_value(current.str(), "Exec") == desktop_entry_value(*text, "Exec")) {
    return false;
  }
  if (auto written = enable(); !written) return base::Err(written.error());
  return true;
}

base::Status<std::string> Autostart::disable() const {
  const fs::path path = entry_path();
  std::error_code ec;
  // remove() reports no error for a missing file, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return base::Err(fmt::format("cannot remove {}: {}", path.string(), ec.message()));
  return base::ok();
}

}  // namespace shell::plugins
