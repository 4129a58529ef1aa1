// The sign-in tests' fixture: a real headless shell application with the store and autostart
// plug-ins, the Container, the dispatcher with the sign-in commands and recording hooks, every
// folder under a fresh temporary XDG tree, and the log captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app_stores.h"
#include "commands/auth.h"
#include "services/auth_service.h"
#include "support/dispatcher_app.h"
#include "support/fake_window_services.h"
#include "support/logged_test.h"
#include "testing/temp_dir.h"

namespace auth_test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using pellix_test::TempDir;

// What the hooks saw, in order ("tray", "hide", "stop", "start", "enable", "pref:true", "event").
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A monitor for the sign-in commands that runs the test's own start and stop.
class FakeMonitor final : public app_lib::MicMonitorControl {
 public:
  using Start = std::function<base::Status<std::string>()>;
  FakeMonitor(Start on_start, std::function<void()> on_stop = {})
      : on_start_(std::move(on_start)), on_stop_(std::move(on_stop)) {}
  base::Status<std::string> start(const shell::AppHandle&, app_lib::Container&) override {
    return on_start_ ? on_start_() : base::ok();
  }
  void stop(app_lib::Container&) override {
    if (on_stop_) on_stop_();
  }

 private:
  const Start on_start_;
  const std::function<void()> on_stop_;
};

// One running app over its own data folder.
class AuthApp : public pellix_test::DispatcherApp {
 public:
  AuthApp(const fs::path& root, app_lib::AuthHooks hooks,
          std::shared_ptr<app_lib::WindowServices> windows = nullptr)
      : DispatcherApp(root, [&](const app_lib::Container&) {
          auto dispatcher = std::make_shared<app_lib::Dispatcher>();
          app_lib::register_auth_commands(*dispatcher, std::move(hooks));
          return dispatcher;
        }) {
    if (windows && app->ok()) app_lib::install_window_services(app->handle(), std::move(windows));
  }

  app_lib::AuthService& auth() const { return *container->auth_service; }
  // The sign-in store as the program opens it.
  app_lib::StoreOpener store() const { return app_lib::auth_store(handle()); }
  fs::path auth_file() const { return handle().paths().data / "pellix_auth.json"; }
};

class AuthTest : public pellix_test::LoggedTest {
 protected:
  void TearDown() override {
    app_.reset();
    LoggedTest::TearDown();
  }

  // Hooks that record every call; each test may replace single ones before start().
  app_lib::AuthHooks recording_hooks() {
    app_lib::AuthHooks h;
    h.monitor = std::make_shared<FakeMonitor>(
        [this]() -> base::Status<std::string> {
          calls_.add("start");
          return base::ok();
        },
        [this] { calls_.add("stop"); });
    h.save_autostart_preference = [this](const shell::AppHandle&, bool on) {
      calls_.add(on ? "pref:true" : "pref:false");
    };
    return h;
  }

  std::shared_ptr<pellix_test::FakeWindowServices> recording_windows() {
    auto w = std::make_shared<pellix_test::FakeWindowServices>();
    w->on_update_tray_menu = [this]() -> base::Status<app_lib::AppError> {
      calls_.add("tray");
      return base::ok();
    };
    w->on_hide_ask_panel = [this]() -> base::Status<std::string> {
      calls_.add("hide");
      return base::ok();
    };
    return w;
  }

  AuthApp& start(app_lib::AuthHooks hooks) {
    app_ = std::make_unique<AuthApp>(dir_.path(), std::move(hooks), windows_);
    EXPECT_TRUE(app_->app->ok()) << app_->app->error();
    return *app_;
  }
  AuthApp& start() { return start(recording_hooks()); }

  // Writes a stored record by hand (as the file of an earlier run).
  void write_auth_file(const std::string& text) {
    write_text(dir_.path() / "data" / "com.pellix.io" / "pellix_auth.json", text);
  }

  TempDir dir_;
  CallLog calls_;
  // The tray and the Ask panel as the commands see them; each call is recorded.
  std::shared_ptr<pellix_test::FakeWindowServices> windows_ = recording_windows();
  std::unique_ptr<AuthApp> app_;
};

}  // namespace auth_test
