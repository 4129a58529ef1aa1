// The ground of the window tests: a real shell application on the headless backend over a
// fresh home, with the store plug-in, the Container, the windows' wiring, the window manager's
// event hook and the program's dispatcher; the log captured. Each fixture adds its plug-ins,
// its set-up and its run-event handler through launch().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "container.h"
#include "setup/app_builder.h"
#include "shell/plugins/plugins.h"
#include "support/headless_app.h"
#include "support/logged_test.h"
#include "testing/fresh_home.h"
#include "windows/window_manager.h"

namespace pellix_test {

class WindowAppTest : public LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    // A clock near the epoch keeps the 30-minute version re-check from starting.
    app_lib::window_manager::set_wall_clock_for_testing([] { return std::int64_t{1}; });
    container_ = app_lib::Container::create();
  }
  void TearDown() override {
    app_.reset();
    LoggedTest::TearDown();
  }

  // Starts the application; `configure` adds to the builder after the store plug-in.
  void launch(shell::Context context, const std::function<void(shell::Builder&)>& configure,
              shell::RunEventHandler on_run, shell::headless::Options options) {
    auto dispatcher = app_lib::make_dispatcher(container_->audio_host);
    app_ = std::make_unique<HeadlessApp>(
        std::move(context),
        [&](shell::Builder& b) {
          b.plugin(shell::plugins::store_plugin());
          configure(b);
          b.manage(container_);
          b.manage(app_lib::make_windows_wiring());
          b.on_window_event(app_lib::window_manager::on_window_event);
          b.invoke_handler([dispatcher](const shell::AppHandle& a, shell::Invoke& invoke) {
            return dispatcher->invoke_handler(a, invoke);
          });
        },
        std::move(on_run), std::move(options));
    ASSERT_TRUE(app_->ok()) << app_->error();
  }

  const shell::AppHandle& app() const { return app_->handle(); }
  bool visible(const std::string& label) const {
    auto w = app().window(label);
    return w && w->is_visible().ok() && *w->is_visible();
  }

  FreshHome home_;
  std::shared_ptr<app_lib::Container> container_;
  std::unique_ptr<HeadlessApp> app_;
};

}  // namespace pellix_test
