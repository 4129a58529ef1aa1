// The real program under Xvfb, for end-to-end tests: a private home with its own XDG folders,
// the program built on the GTK backend with the compiled front end, and a way to run script in
// its pages. Skips without an X display.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dev_backend/dev_backend.h"
#include "shell/app.h"
#include "testing/eventually.h"
#include "testing/fresh_home.h"
#include "windows/system_tray.h"

namespace e2e_test {

// Polls `condition` until it holds: the window manager, the tray host and the pages answer
// within 20 s even on a loaded machine.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return pellix_test::eventually(condition, limit, std::chrono::milliseconds(50));
}

class ProgramFixture : public ::testing::Test {
 protected:
  // Makes the home (named after `name` and the process) and points the XDG folders and
  // APP_ENV=development (only loopback is asked) at it.
  void SetUp() override;
  void TearDown() override;

  // Builds the program and runs it on this thread, so that WebKit's main thread stays the
  // process's first thread; `checks` run on a second thread once the app is ready (handle_ is
  // set meanwhile), then the app exits.
  void with_program(const std::function<void()>& checks);

  // Runs `body` as an async function in the page of `label` once a page of the program's own
  // origin has loaded there, retrying while it loads or throws; a failure after 20 s.
  nlohmann::json page(const std::string& label, const std::string& body);

  // Starts the development back end at its fixed address (127.0.0.1:8000, where the program
  // looks for it in development) with its data in the home; false when the port is taken.
  // TearDown stops it.
  bool start_back_end(dev_backend::DevBackendOptions options = {});
  // The stored sign-in of the development user, written before the program starts.
  void write_signed_in_record();
  // Whether the program's log file has a line with `text` yet (each line is written through).
  bool logged(const std::string& text) const;

  virtual std::string name() const { return "pellix-e2e"; }
  // The tray the program is built with; the headless twin unless a suite wants the desktop's.
  virtual app_lib::system_tray::TrayBackend tray_backend() const { return {}; }

  std::filesystem::path home_;
  std::unique_ptr<shell::AppHandle> handle_;
  std::unique_ptr<dev_backend::DevBackend> backend_;
};

}  // namespace e2e_test
