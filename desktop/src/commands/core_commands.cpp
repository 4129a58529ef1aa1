/*
 * Connects the names of the core commands to the functions that do their work. Each lambda reads
 * the page's arguments, fetches the services its function needs from the application handle, and
 * passes the result back as a CommandResult. The bodies run later, when the dispatcher calls them,
 * while the register functions only fill its map. The restart command differs from the rest in
 * that its success leaves the page without an answer.
 */
#include "commands/core_commands.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/locale.h"
#include "commands/logging.h"
#include "commands/settings.h"
#include "commands/shortcuts_status.h"
#include "commands/version_check.h"
#include "container.h"
#include "sentry_integration/sentry_integration.h"
#include "services/app_state.h"
#include "services/updater/updater.h"
#include "shell/invoke.h"
#include "shell/plugins/plugins.h"
#include "utils/api_urls.h"
#include "utils/environment.h"

namespace app_lib {
namespace {

using OptString = std::optional<std::string>;

// Adapts functions that yield only success or an error text: success becomes JSON null, and the
// error text becomes the rejection.
CommandResult to_result(base::Status<std::string> status) {
  if (!status.ok()) return base::Err(std::move(status).error());
  return unit();
}

void register_logging_and_crash_reports(Dispatcher& d) {
  d.add("log_from_webview", [](const CommandCall& c) {
    return with_args<std::string, std::string>(c, {"level", "message"},
                                               [](std::string level, std::string message) {
                                                 return logging::log_from_webview(level, message);
                                               });
  });
  d.add("init_sentry_with_dsn", [](const CommandCall& c) {
    // Keys, template types and lambda parameters are matched by position. All four are strings, so
    // swapping two of them would still compile and would hand over the wrong values.
    return with_args<std::string, std::string, std::string, std::string>(
        c, {"dsn", "release", "environment", "buildTarget"},
        [](std::string dsn, std::string release, std::string environment, std::string target) {
          return to_result(sentry_integration::init(dsn, release, environment, target));
        });
  });
  d.add("set_user_context", [](const CommandCall& c) {
    return with_args<OptString, OptString, OptString>(
        c, {"userId", "username", "email"}, [](OptString id, OptString name, OptString email) {
          sentry_integration::set_user_context(std::move(id), std::move(name), std::move(email));
          return unit();
        });
  });
}

// The URL commands do not take the Container as an argument; they read the one the
// application manages.
template <class F>
CommandResult with_api_urls(const CommandCall& c, std::string_view command, F&& body) {
  // The local keeps its hold on the Container until `body` has returned, so the reference to
  // api_urls stays valid during the call. A body must not keep that reference for later.
  auto container = c.app.try_state<Container>();
  // `command` serves only this text, so it has to be repeated by hand to match the name given to
  // add.
  if (!container) return base::Err(shell::missing_state_text(command, "container"));
  return body(*container->api_urls);
}

void register_urls_and_settings(Dispatcher& d) {
  d.add("get_web_app_base_url", [](const CommandCall& c) {
    return with_api_urls(c, "get_web_app_base_url", [](const utils::ApiUrls& urls) {
      return settings::get_web_app_base_url(urls);
    });
  });
  d.add("get_available_api_urls",
        [](const CommandCall&) { return settings::get_available_api_urls(); });
  d.add("get_current_api_url", [](const CommandCall& c) {
    return with_api_urls(c, "get_current_api_url", [](const utils::ApiUrls& urls) {
      return settings::get_current_api_url(urls);
    });
  });
  // The argument is read before the Container is looked up, so a refused url is reported even when
  // the Container is missing. The inner lambdas may capture by reference because both run before
  // this body returns.
  d.add("set_api_url", [](const CommandCall& c) {
    return with_args<std::string>(c, {"url"}, [&](std::string url) {
      return with_api_urls(c, "set_api_url", [&](utils::ApiUrls& urls) {
        return settings::set_api_url(urls, settings_store(c.app), url);
      });
    });
  });
  d.add("set_color_theme", [](const CommandCall& c) {
    return with_args<std::string>(c, {"theme"}, [&](std::string theme) {
      return settings::set_color_theme(settings_store(c.app), theme);
    });
  });
  d.add("get_global_shortcuts_status",
        [](const CommandCall& c) { return shortcuts_status::get_global_shortcuts_status(c.app); });
  d.add("get_color_theme",
        [](const CommandCall& c) { return settings::get_color_theme(settings_store(c.app)); });
  d.add("set_overlay_enabled", [](const CommandCall& c) {
    return with_args<bool>(c, {"enabled"}, [&](bool enabled) {
      return settings::set_overlay_enabled(settings_store(c.app), *window_services(c.app), enabled);
    });
  });
  d.add("get_overlay_enabled",
        [](const CommandCall& c) { return settings::get_overlay_enabled(settings_store(c.app)); });
  d.add("set_ask_pellix_panel_restriction", [](const CommandCall& c) {
    return with_args<bool>(c, {"restricted"}, [&](bool restricted) {
      // Dereferencing c.container relies on the table row having state = true: run_command then
      // rejects the call before this body when there is no Container. Clearing that flag would
      // make this a null dereference.
      return settings::set_ask_pellix_panel_restriction(
          *c.container->app_state->ask_pellix_panel_restricted, *window_services(c.app),
          restricted);
    });
  });
}

// The three lookups draw on different sources: the user locale on the settings store, the system
// locale on the process environment, and the effective locale on both.
void register_locale(Dispatcher& d) {
  d.add("get_effective_locale", [](const CommandCall& c) {
    return locale::get_effective_locale(settings_store(c.app), utils::Environment::process());
  });
  d.add("set_user_locale", [](const CommandCall& c) {
    return with_args<std::string>(c, {"locale"}, [&](std::string code) {
      return locale::set_user_locale(settings_store(c.app), *window_services(c.app), code);
    });
  });
  d.add("get_user_locale",
        [](const CommandCall& c) { return locale::get_user_locale(settings_store(c.app)); });
  d.add("get_system_locale", [](const CommandCall&) {
    return locale::get_system_locale(utils::Environment::process());
  });
}

void register_version_and_restart(Dispatcher& d) {
  d.add("check_min_version", [](const CommandCall& c) -> CommandResult {
    auto response = settings::check_min_version(version_check_hooks(c.app));
    if (!response.ok()) return base::Err(std::move(response).error());
    // A plain nlohmann::json object sorts its keys, so returning to_json() directly would lose the
    // order written. answer_in_order stores the ordered copy in the call, and run_command sends
    // that one.
    return answer_in_order(c, response->to_json());
  });
  // The outcome travels through `failure` because the restart hook itself returns nothing. An
  // empty `failure` after restart_after_update is taken as success.
  d.add("restart_after_update", [](const CommandCall& c) -> CommandResult {
    updater::RestartHooks hooks;
    hooks.release_single_instance = [app = c.app] {
      // Does nothing when the single-instance state is not registered, so the restart does not
      // depend on it.
      if (auto single = app.try_state<shell::plugins::SingleInstanceState>()) single->release();
    };
    std::optional<std::string> failure;
    // `failure` is captured by reference, so this hook is valid only while the body runs; it must
    // not be stored or called after restart_after_update has returned. The handle is captured by
    // value.
    hooks.restart = [app = c.app, &failure](const std::vector<std::string>& environment) {
      auto process = app.try_state<shell::plugins::ProcessControl>();
      if (!process) {
        failure = "the process plug-in is not registered";
        return;
      }
      if (auto restarted = process->restart(environment); !restarted.ok()) {
        failure = restarted.error();
      }
    };
    updater::restart_after_update(hooks);
    if (failure) {
      // Nothing was replaced: the page learns why instead of waiting for ever.
      base::log::error(updater::kUpdaterTarget, "Restart after update failed: {}", *failure);
      return base::Err("Restart failed: " + *failure);
    }
    // Works on a const call because the field is mutable. run_command honours it only together
    // with a successful result, so unit() must follow; its null is never sent.
    c.withhold_answer = true;
    return unit();
  });
}

}  // namespace

// The order of these calls does not matter, but calling this twice on one dispatcher aborts, since
// add refuses a name that already has a body.
void register_core_commands(Dispatcher& dispatcher) {
  register_logging_and_crash_reports(dispatcher);
  register_urls_and_settings(dispatcher);
  register_locale(dispatcher);
  register_version_and_restart(dispatcher);
}

}  // namespace app_lib
