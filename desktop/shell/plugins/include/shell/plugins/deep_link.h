// Deep links: URLs of the program's schemes (the application names them: "example:",
// "com.example.app:") that open the program.
//
// The operating system starts the program with the URL as an argument (the .desktop entry
// written by install_url_handler registers the schemes). The first launch's URLs are the current
// ones; a later launch is handed to the running program by the single-instance plug-in, and its
// URLs replace the current ones and are announced (the plug-in emits "deep-link://new-url").
//
// Thread-safety: DeepLink is safe to use from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace shell::plugins {

class DeepLink {
 public:
  // `schemes` without ':'; `first_launch_args` is the program's own argument vector.
  DeepLink(std::vector<std::string> schemes, const std::vector<std::string>& first_launch_args);

  // The URLs that opened the program most recently; none when it was started without one.
  std::optional<std::vector<std::string>> get_current() const;

  // The URLs among a launch's arguments (the program name skipped), in order. When there are
  // any they become the current ones. Returns them (empty: nothing to announce).
  std::vector<std::string> handle_launch(const std::vector<std::string>& args);

  // True when `arg` starts with one of the schemes and ':' (scheme compared without case).
  bool is_deep_link(std::string_view arg) const;

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> urls_in(const std::vector<std::string>& args) const;

  const std::vector<std::string> schemes_;
  mutable base::Mutex mutex_;
  std::vector<std::string> current_ GUARDED_BY(mutex_);
};

// A URL for log lines: everything from the first '?' or '#' on is cut off (links carry
// sign-in codes in their query).
std::string redact_url(std::string_view url);
// The list form of log lines: ["example://a", "example://b"], each URL cut as above.
std::string redact_urls(const std::vector<std::string>& urls);

struct UrlHandlerEntry {
  std::string identifier;         // file name: <identifier>.desktop
  std::string name;               // Name=
  std::filesystem::path program;  // empty: the running program
  std::vector<std::string> schemes;
  // Also make it the default handler of each scheme with `xdg-mime default`.
  bool set_default = false;
};

// Writes $XDG_DATA_HOME/applications/<identifier>.desktop, a hidden entry (NoDisplay=true) with
// MimeType=x-scheme-handler/... for each scheme and Exec="<program>" %u, and returns its path.
// It never replaces a launcher:
// - an entry of that name in the user's folder that is not this program's own hidden entry (a
//   `~/.local` install's launcher, say) is left alone; when it handles every scheme it is made
//   the schemes' default (`set_default`) and its path returned, otherwise an error;
// - when a system-wide entry already handles the schemes (see system_url_handler: an installed
//   package's launcher), nothing is written, neither the user's entry nor mimeapps.list, and the
//   system entry's path is returned. A hidden entry of this program's own in the user's folder
//   that runs another executable is removed then, since it would hide that launcher.
base::Result<std::filesystem::path, std::string> install_url_handler(const UrlHandlerEntry& entry);

// The first <identifier>.desktop under $XDG_DATA_DIRS/applications, when it is a shown-or-not
// application entry (not Hidden) whose MimeType lists x-scheme-handler/<scheme> for every scheme.
std::optional<std::filesystem::path> system_url_handler(const std::string& identifier,
                                                        const std::vector<std::string>& schemes);

}  // namespace shell::plugins
