#include <cstdlib>

#include "base/log.h"
#include "setup/app_builder.h"
#include "setup/process_entry.h"

int main(int argc, char** argv) {
  // --version, --help and unknown options are answered before anything starts or touches a file.
  if (auto answered = app_lib::answer_command_line(argc, argv)) return *answered;
  // The web process collects its garbage with one marking thread (the web processes inherit
  // this environment; nothing else runs yet). The pages' heaps are small, and a collection with
  // a marker per core wakes every one of them, every few seconds while a page polls. A value
  // already set is kept.
  ::setenv("JSC_numberOfGCMarkers", "1", 0);
  int code = app_lib::process_entry(app_lib::run);
  if (code != 0) {
    // A failed start ends at once, without further clean-up.
    base::log::flush();
    std::_Exit(code);
  }
  return 0;
}
