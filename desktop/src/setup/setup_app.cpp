/*
 * Carries out the set-up callbacks one after another on the calling thread and stops at the first
 * failure among those that may end set-up. The locale lookup is the exception: it runs on a
 * short-lived runtime while the caller blocks, and its failure costs only a warning. An early
 * return undoes nothing that earlier steps did.
 */
#include "setup/setup_app.h"

#include <future>
#include <system_error>

#include "base/log.h"
#include "base/runtime.h"
#include "setup/app_builder.h"

namespace app_lib {
namespace {

constexpr std::string_view kTarget = kAppBuilderTarget;

// Steps 3 to 5: wait for the effective locale on a runtime of its own, so that the lookup
// never needs the UI thread that waits here.
base::Status<std::string> load_effective_locale(const shell::AppHandle& app,
                                                const SetupSteps& steps) {
  if (!steps.effective_locale) return base::ok();
  std::unique_ptr<base::Runtime> temporary;
  try {
    temporary = std::make_unique<base::Runtime>(2, 1);
  } catch (const std::system_error& e) {
    // Failing to create the runtime is the one error this function returns; a failed lookup still
    // ends in ok.
    return base::Err(std::string(e.what()));
  }
  // The task borrows `app` and `steps` by reference, which holds because get() below waits for its
  // result before this function moves on.
  auto future = temporary->spawn_with_result([&] { return steps.effective_locale(app); });
  base::Result<std::string, std::string> locale = base::Err(std::string("no answer"));
  try {
    locale = future.get();
  } catch (const std::exception& e) {
    // An exception out of the lookup is treated like an error it returned, so the locale from
    // init_translations stays in force.
    locale = base::Err(std::string(e.what()));
  }
  temporary->shutdown();
  if (locale.ok()) {
    if (steps.set_locale) steps.set_locale(*locale);
    base::log::info(kTarget, "Loaded effective locale: {}", *locale);
  } else {
    base::log::warn(kTarget, "Failed to load effective locale, using system default: {}",
                    locale.error());
  }
  return base::ok();
}

}  // namespace

base::Status<std::string> setup_app(const shell::AppHandle& app, const SetupSteps& steps) {
  base::log::info(kTarget, "Application setup starting");
  if (steps.remove_stale_temp_files) steps.remove_stale_temp_files(app);
  if (steps.init_translations) steps.init_translations();
  if (auto s = load_effective_locale(app, steps); !s.ok()) return s;
  // Asks for the locale in force instead of reusing the lookup's result, which may have failed;
  // "en-US" is only log text for a missing callback.
  base::log::info(kTarget, "Locale system initialized with locale: {}",
                  steps.current_locale ? steps.current_locale() : std::string("en-US"));

  if (steps.register_deep_link_listener) steps.register_deep_link_listener(app);
  if (steps.init_windows) {
    // These steps report an AppError, so it is flattened to its display text to fit the string
    // status returned here.
    if (auto s = steps.init_windows(app); !s.ok()) return base::Err(s.error().to_string());
  }
  if (steps.resolve_api_urls) steps.resolve_api_urls(app);
  if (steps.build_tray) {
    if (auto s = steps.build_tray(app); !s.ok()) return base::Err(s.error().to_string());
  }
  if (steps.register_tray_menu_handler) steps.register_tray_menu_handler(app);
  if (steps.verify_autostart) steps.verify_autostart(app);
  if (steps.check_on_startup) steps.check_on_startup(app);
  if (steps.setup_notification_listeners) steps.setup_notification_listeners(app);
  if (steps.setup_global_shortcuts) {
    if (auto s = steps.setup_global_shortcuts(app); !s.ok()) return s;
  }
  base::log::info(kTarget, "Application setup complete");
  return base::ok();
}

}  // namespace app_lib
