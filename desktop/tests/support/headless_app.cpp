#include "support/headless_app.h"

#include "app_config.h"

namespace test_support {

shell::Context four_window_context() { return app_lib::config::build_app_context(); }

}  // namespace test_support
