// `run` on the real windowing backend; part of the executable only, so that pellix_core and
// its tests do not need a display.
#include <cstdlib>

#include "setup/app_builder.h"
#include "shell/gtk.h"
#include "shell/plugins/dialog.h"

namespace app_lib {

base::Status<AppError> run() {
  auto app = build_app(shell::gtk::make_backend(), shell::plugins::make_gtk_dialogs());
  if (!app.ok()) return base::Err(std::move(app).error());
  int code = app->run();
  // The loop has ended the program's life: leave with its code.
  base::log::flush();
  std::exit(code);
}

}  // namespace app_lib
