// The real process entry around a run that starts a child shell, which prints whether it
// inherited the restart variable. Exit code 1 is asked for with the argument "fail".
#include <cstdlib>
#include <cstring>

#include "setup/process_entry.h"

int main(int argc, char** argv) {
  bool fail = argc > 1 && std::strcmp(argv[1], "fail") == 0;
  return app_lib::process_entry([fail]() -> base::Status<app_lib::AppError> {
    if (std::system("echo child:${PELLIX_UPDATE_RESTART-unset}") != 0) {
      return base::Err(app_lib::AppError::internal("child failed"));
    }
    if (fail) return base::Err(app_lib::AppError::internal("boom"));
    return base::ok();
  });
}
