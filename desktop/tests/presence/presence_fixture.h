// Shared by the autostart, screenshot and context-capture tests: the log captured as text, a
// running headless application with the store and autostart plug-ins and the program's
// dispatcher over a temporary XDG tree, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"
#include "commands/dispatcher.h"
#include "container.h"
#include "shell/plugins/plugins.h"
#include "support/headless_app.h"
#include "testing/temp_dir.h"

namespace presence_test {

namespace fs = std::filesystem;
using pellix_test::TempDir;

inline void write_file(const fs::path& p, const std::string& bytes,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The smallest valid PNG header and then some bytes.
inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-rest-of-picture";

class LoggedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init({.to_stdout = false, .file = std::nullopt}).ok());
    base::log::add_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
  }
  void TearDown() override { base::log::shutdown(); }

  std::string log_text() {
    base::log::flush();
    return log_.str();
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  void forget_log() {
    base::log::flush();
    log_.str("");
  }

 private:
  std::ostringstream log_;
};

// A running app over `root` ("data", "config" and "cache" under it) with the program's
// dispatcher and the Container.
class PresenceApp {
 public:
  explicit PresenceApp(const fs::path& root,
                       const std::function<void(shell::Builder&)>& extra = {}) {
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    container = app_lib::Container::create();
    auto dispatcher = app_lib::make_dispatcher(container->audio_host);
    app = std::make_unique<pellix_test::HeadlessApp>(
        pellix_test::four_window_context(), [&](shell::Builder& b) {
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
  std::unique_ptr<pellix_test::HeadlessApp> app;
};

}  // namespace presence_test
