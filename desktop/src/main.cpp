#include <cstdlib>

#include "base/log.h"
#include "setup/app_builder.h"
#include "setup/process_entry.h"

int main(int argc, char** argv) {
  // --version and --help are answered before anything starts or touches a file.
  if (auto answered = app_lib::answer_command_line(argc, argv)) return *answered;
  int code = app_lib::process_entry(app_lib::run);
  if (code != 0) {
    // A failed start ends at once, without further clean-up.
    base::log::flush();
    std::_Exit(code);
  }
  return 0;
}
