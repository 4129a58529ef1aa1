// A program that starts crash reporting and then dies, so that tests can look at the crash
// file it leaves. Usage: crash_probe CRASH_DIR segv|terminate
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sentry_integration/sentry_integration.h"

namespace si = app_lib::sentry_integration;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  si::configure({.http = nullptr, .crash_dir = argv[1], .defaults = {}});
  // Nothing listens on port 9: the probe never reaches an ingest.
  if (!si::init("http://probekey@127.0.0.1:9/7", "probe-release", "probe-env", "desktop").ok()) {
    return 3;
  }
  if (std::strcmp(argv[2], "segv") == 0) {
    std::raise(SIGSEGV);
  } else if (std::strcmp(argv[2], "terminate") == 0) {
    std::thread([] { throw std::runtime_error("worker gave up\nbadly"); }).join();
  }
  return 4;
}
