// A private message bus (a real dbus-daemon) for the tests of the seams that talk GDBus.
#pragma once

#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform_test {

// A private dbus-daemon for one test, stopped with it.
class PrivateBus {
 public:
  PrivateBus() {
    FILE* out = ::popen(
        "dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 "
        "2>/dev/null",
        "r");
    if (!out) return;
    std::array<char, 512> line{};
    if (std::fgets(line.data(), line.size(), out)) address_ = trim(line.data());
    if (std::fgets(line.data(), line.size(), out)) pid_ = std::atoi(line.data());
    ::pclose(out);
  }
  ~PrivateBus() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }
  bool running() const { return !address_.empty() && pid_ > 0; }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string address_;
  int pid_ = -1;
};

}  // namespace platform_test
