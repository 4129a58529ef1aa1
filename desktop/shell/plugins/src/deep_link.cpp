#include "shell/plugins/deep_link.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "atomic_file.h"
#include "shell/plugins/app_dirs.h"
#include "shell/plugins/desktop_entry.h"

extern char** environ;

namespace shell::plugins {
namespace fs = std::filesystem;

DeepLink::DeepLink(std::vector<std::string> schemes, const std::vector<std::string>& first_launch_args)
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
  std::lock_guard lock(mutex_);
  if (current_.empty()) return std::nullopt;
  return current_;
}

std::vector<std::string> DeepLink::handle_launch(const std::vector<std::string>& args) {
  std::vector<std::string> urls = urls_in(args);
  if (!urls.empty()) {
    std::lock_guard lock(mutex_);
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

base::Status<std::string> run_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::Err(fmt::format("cannot run {}: {}", args[0], std::strerror(rc)));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Err(fmt::format("{} failed", args[0]));
  }
  return base::ok();
}

}  // namespace

base::Result<fs::path, std::string> install_url_handler(const UrlHandlerEntry& entry) {
  if (entry.identifier.empty() || entry.identifier.find('/') != std::string::npos) {
    return base::Err(fmt::format("invalid entry name \"{}\"", entry.identifier));
  }
  fs::path program = entry.program.empty() ? current_executable() : entry.program;
  auto exec = exec_value({program.string()}, "%u");
  if (!exec) return base::Err(exec.error());
  std::string mime;
  for (const std::string& scheme : entry.schemes) mime += "x-scheme-handler/" + scheme + ";";
  const std::string text = application_entry(entry.name, *exec, {"NoDisplay=true", "MimeType=" + mime});
  const fs::path dir = xdg_data_home() / "applications";
  const fs::path path = dir / (entry.identifier + ".desktop");
  if (auto ok = detail::ensure_dir(dir, false); !ok) return base::Err(ok.error());
  if (auto ok = detail::write_file_atomically(path, text, 0644); !ok) return base::Err(ok.error());
  if (entry.set_default) {
    for (const std::string& scheme : entry.schemes) {
      auto ok = run_and_wait({"xdg-mime", "default", path.filename().string(),
                              "x-scheme-handler/" + scheme});
      if (!ok) return base::Err(ok.error());
    }
  }
  return path;
}

}  // namespace shell::plugins
