#include "shell/plugins/deep_link.h"

#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "atomic_file.h"
#include "base/gobject.h"
#include "shell/plugins/app_dirs.h"
#include "shell/plugins/desktop_entry.h"

namespace shell::plugins {
namespace fs = std::filesystem;

DeepLink::DeepLink(std::vector<std::string> schemes,
                   const std::vector<std::string>& first_launch_args)
    : schemes_(std::move(schemes)) {
  current_ = urls_in(first_launch_args);
}

bool DeepLink::is_deep_link(std::string_view arg) const {
  for (const std::string& scheme : schemes_) {
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(arg[i])) !=
          std::tolower(static_cast<unsigned char>(scheme[i]))) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

std::vector<std::string> DeepLink::urls_in(const std::vector<std::string>& args) const {
  std::vector<std::string> urls;
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_deep_link(args[i])) urls.push_back(args[i]);
  }
  return urls;
}

std::optional<std::vector<std::string>> DeepLink::get_current() const {
  base::MutexLock lock(mutex_);
  if (current_.empty()) return std::nullopt;
  return current_;
}

std::vector<std::string> DeepLink::handle_launch(const std::vector<std::string>& args) {
  std::vector<std::string> urls = urls_in(args);
  if (!urls.empty()) {
    base::MutexLock lock(mutex_);
    current_ = urls;
  }
  return urls;
}

std::string redact_url(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string redact_urls(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + redact_url(urls[i]) + "\"";
  }
  return out + "]";
}

namespace {

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes `desktop_id` the default application of each scheme in $XDG_CONFIG_HOME/mimeapps.list,
// the file the desktop's handler lookup reads first. The file's other groups, keys and comments
// are kept; a file that already says so is left untouched.
base::Status<std::string> set_default_handler(const std::string& desktop_id,
                                              const std::vector<std::string>& schemes) {
  const fs::path path = xdg_config_home() / "mimeapps.list";
  constexpr const char* kGroup = "Default Applications";
  const std::string before = read_whole(path);
  std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)> owned(g_key_file_new(), &g_key_file_unref);
  GKeyFile* keys = owned.get();
  if (!before.empty()) {
    base::GErrorPtr error;
    if (!g_key_file_load_from_data(
            keys, before.data(), before.size(),
            static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
            error.out())) {
      return base::Err(fmt::format("cannot read {}: {}", path.string(),
                                   base::message_of(error, "unknown error")));
    }
  }
  bool changed = false;
  for (const std::string& scheme : schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    base::GCharPtr current(g_key_file_get_string(keys, kGroup, type.c_str(), nullptr));
    if (current && (desktop_id == current.get() || desktop_id + ";" == current.get())) continue;
    g_key_file_set_string(keys, kGroup, type.c_str(), desktop_id.c_str());
    changed = true;
  }
  std::string text;
  if (changed) {
    gsize length = 0;
    base::GCharPtr data(g_key_file_to_data(keys, &length, nullptr));
    text.assign(data.get(), length);
  }
  if (!changed) return base::ok();
  if (auto ok = detail::ensure_dir(path.parent_path(), false); !ok) return base::Err(ok.error());
  return detail::write_file_atomically(path, text, 0644);
}

}  // namespace

namespace {

// True when the entry is a shown-or-not application (not Hidden) whose MimeType lists
// x-scheme-handler/<scheme> for every scheme.
bool handles_schemes(const std::string& text, const std::vector<std::string>& schemes) {
  if (desktop_entry_value(text, "Type") != "Application" ||
      desktop_entry_value(text, "Hidden") == "true") {
    return false;
  }
  const std::string types = ";" + desktop_entry_value(text, "MimeType") + ";";
  for (const std::string& scheme : schemes) {
    if (types.find(";x-scheme-handler/" + scheme + ";") == std::string::npos) return false;
  }
  return true;
}

// True when `text` is an entry this program wrote for itself: the [Desktop Entry] group alone,
// NoDisplay=true, and no key beyond the ones install_url_handler writes. A launcher (an icon, a
// window class, actions, translations) or an entry the user hid with Hidden=true is not.
bool is_own_hidden_entry(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"Type",     "Version",   "Name",    "Exec",
                                               "Terminal", "NoDisplay", "MimeType"};
  bool in_group = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line != "[Desktop Entry]") return false;
      in_group = true;
      continue;
    }
    if (!in_group) return false;
    std::string_view key = line.substr(0, line.find('='));
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    bool known = false;
    for (std::string_view k : kKeys) known = known || k == key;
    if (!known) return false;
  }
  return in_group && desktop_entry_value(text, "NoDisplay") == "true";
}

}  // namespace

std::optional<fs::path> system_url_handler(const std::string& identifier,
                                           const std::vector<std::string>& schemes) {
  if (identifier.empty() || identifier.find('/') != std::string::npos) return std::nullopt;
  const fs::path own = xdg_data_home().lexically_normal();
  for (const fs::path& dir : xdg_data_dirs()) {
    // The user's own folder, where some sessions list it, is not system-wide.
    if (dir.lexically_normal() == own) continue;
    const fs::path path = dir / "applications" / (identifier + ".desktop");
    std::error_code error;
    if (!fs::is_regular_file(path, error)) continue;
    // The first entry of that name is the one the desktop uses; those after it are shadowed.
    if (!handles_schemes(read_whole(path), schemes)) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

base::Result<fs::path, std::string> install_url_handler(const UrlHandlerEntry& entry) {
  if (entry.identifier.empty() || entry.identifier.find('/') != std::string::npos) {
    return base::Err(fmt::format("invalid entry name \"{}\"", entry.identifier));
  }
  fs::path program = entry.program.empty() ? current_executable() : entry.program;
  auto exec = exec_value({program.string()}, "%u");
  if (!exec) return base::Err(exec.error());
  const fs::path dir = xdg_data_home() / "applications";
  const fs::path path = dir / (entry.identifier + ".desktop");

  std::error_code error;
  const bool exists = fs::exists(fs::symlink_status(path, error));
  const std::string existing = exists ? read_whole(path) : std::string();
  const bool own = exists && fs::is_regular_file(path, error) && is_own_hidden_entry(existing);
  if (exists && !own) {
    // The user's own launcher of that name (a ~/.local install, an edited copy, an entry the
    // user hid): never replaced. It is the handler when it lists the schemes; no MIME cache
    // lists the user's folder (no package trigger runs for it), so the user's defaults name it.
    if (handles_schemes(existing, entry.schemes)) {
      if (entry.set_default) {
        if (auto ok = set_default_handler(path.filename().string(), entry.schemes); !ok) {
          return base::Err(ok.error());
        }
      }
      return path;
    }
    return base::Err(fmt::format(
        "{} is not this program's entry and does not handle the links; it is left as it is",
        path.string()));
  }
  if (auto system = system_url_handler(entry.identifier, entry.schemes)) {
    // An installed package's launcher handles the links: nothing is written. A hidden entry of
    // this program's own that runs another executable (a build tree's, say) would hide that
    // launcher from the menu and send the links to the other copy: it goes.
    if (own && desktop_entry_value(existing, "Exec") != *exec) {
      fs::remove(path, error);
      if (error) {
        return base::Err(
            fmt::format("cannot remove the stale {}: {}", path.string(), error.message()));
      }
    }
    return *system;
  }
  std::string mime;
  for (const std::string& scheme : entry.schemes) mime += "x-scheme-handler/" + scheme + ";";
  const std::string text =
      application_entry(entry.name, *exec, {"NoDisplay=true", "MimeType=" + mime});
  // Written only when it differs, so that every start after the first changes nothing.
  if (existing != text) {
    if (auto ok = detail::ensure_dir(dir, false); !ok) return base::Err(ok.error());
    if (auto ok = detail::write_file_atomically(path, text, 0644); !ok)
      return base::Err(ok.error());
  }
  if (entry.set_default) {
    if (auto ok = set_default_handler(path.filename().string(), entry.schemes); !ok) {
      return base::Err(ok.error());
    }
  }
  return path;
}

}  // namespace shell::plugins
