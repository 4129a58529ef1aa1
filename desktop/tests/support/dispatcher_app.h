// A running headless application over a home under `root` ("data", "config" and "cache"), with
// the store and autostart plug-ins, the Container, and a dispatcher that answers the pages'
// commands: what the sign-in and presence fixtures start, each with its own dispatcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "container.h"
#include "shell/plugins/plugins.h"
#include "support/headless_app.h"
#include "testing/fresh_home.h"

namespace pellix_test {

class DispatcherApp {
 public:
  using MakeDispatcher =
      std::function<std::shared_ptr<const app_lib::Dispatcher>(const app_lib::Container&)>;

  // `extra` adds plug-ins, state and hooks after the ones above.
  DispatcherApp(const std::filesystem::path& root, const MakeDispatcher& make_dispatcher,
                const std::function<void(shell::Builder&)>& extra = {}) {
    FreshHome::enter(root);
    container = app_lib::Container::create();
    auto dispatcher = make_dispatcher(*container);
    app = std::make_unique<HeadlessApp>(four_window_context(), [&](shell::Builder& b) {
      b.plugin(shell::plugins::store_plugin());
      b.plugin(shell::plugins::autostart_plugin({"--hidden"}));
      b.manage(container);
      b.invoke_handler([dispatcher](const shell::AppHandle& a, shell::Invoke& invoke) {
        return dispatcher->invoke_handler(a, invoke);
      });
      if (extra) extra(b);
    });
  }

  const shell::AppHandle& handle() const { return app->handle(); }
  shell::InvokeResponse invoke(const std::string& command,
                               nlohmann::json args = nlohmann::json::object()) {
    return app->invoke("main", command, std::move(args));
  }

  std::shared_ptr<app_lib::Container> container;
  std::unique_ptr<HeadlessApp> app;
};

}  // namespace pellix_test
