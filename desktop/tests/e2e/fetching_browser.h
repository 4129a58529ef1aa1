// The user's "browser" for end-to-end tests: the desktop's default handler of http and https
// links in a private home, a script that fetches the address it is given (as a browser would
// load it) and records it, one line per address in `<home>/browser-opened` once fetched.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace e2e_test {

inline void install_fetching_browser(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const fs::path opened = home / "browser-opened";
  write(home / "browser.sh",
        "#!/bin/sh\ncurl -fsS -o /dev/null \"$1\"; printf '%s %s\\n' \"$?\" \"$1\" >> '" +
            opened.string() + "'\n");
  fs::permissions(home / "browser.sh", fs::perms::owner_all);
  write(home / "data" / "applications" / "pellix-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" +
            (home / "browser.sh").string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write(home / "config" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=pellix-test-browser.desktop\n"
        "x-scheme-handler/https=pellix-test-browser.desktop\n");
}

// The addresses the browser has loaded so far, each after curl's exit status and a blank.
inline std::vector<std::string> browser_opened(const std::filesystem::path& home) {
  std::ifstream in(home / "browser-opened");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e_test
