// Asking the test services' PulseAudio daemon through pactl, for tests that check what the
// program sees against what the server says.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace audio_test {

// The command's standard output, trailing line breaks and blanks removed.
inline std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline bool pulse_available() {
  return std::getenv("PULSE_SERVER") && std::system("pactl info >/dev/null 2>&1") == 0;
}

// The description of the source or sink ("sources", "sinks") named `name`; empty when unlisted.
inline std::string description_of(const std::string& kind, const std::string& name) {
  auto listing = run("pactl list " + kind);
  auto at = listing.find("Name: " + name + "\n");
  if (at == std::string::npos) return {};
  auto d = listing.find("Description: ", at);
  auto end = listing.find('\n', d);
  return listing.substr(d + 13, end - d - 13);
}

}  // namespace audio_test
