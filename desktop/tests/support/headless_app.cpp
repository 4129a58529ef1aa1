/*
 * Takes the tests' windows from the program's own configuration builder.
 */
#include "support/headless_app.h"

#include "app_config.h"

namespace pellix_test {

shell::Context four_window_context() { return app_lib::config::build_app_context(); }

}  // namespace pellix_test
