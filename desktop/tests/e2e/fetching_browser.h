// The user's "browser" for end-to-end tests: the desktop's default handler of http and https
// links in a private home, a script that fetches the address it is given (as a browser would
// load it) and records it, one line per address once fetched.
//
// The script and its record live in one folder per test process, not in the home: the desktop
// library keeps the handler it found for the process's whole life, so a later test's program
// (run in the same process) reaches the same script.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace e2e_test {

inline std::filesystem::path fetching_browser_dir() {
  return std::filesystem::temp_directory_path() /
         ("pellix-e2e-browser-" + std::to_string(::getpid()));
}

// Makes the script the home's default browser and empties its record.
inline void install_fetching_browser(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const auto write = [](const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  };
  const fs::path dir = fetching_browser_dir();
  const fs::path script = dir / "browser.sh";
  write(script, "#!/bin/sh\ncurl -fsS -o /dev/null \"$1\"; printf '%s %s\\n' \"$?\" \"$1\" >> '" +
                    (dir / "opened").string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write(dir / "opened", "");
  write(home / "data" / "applications" / "pellix-test-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write(home / "config" / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=pellix-test-browser.desktop\n"
        "x-scheme-handler/https=pellix-test-browser.desktop\n");
}

// The addresses the browser has loaded since it was installed, each after curl's exit status
// and a blank.
inline std::vector<std::string> browser_opened() {
  std::ifstream in(fetching_browser_dir() / "opened");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e_test
