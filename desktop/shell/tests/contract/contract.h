// The contract fixture: four windows of the program's shape, a small access table, a demo
// plug-in and a few program commands; each test's body runs on a worker thread against the
// running app, as the pages and a background task would.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "driver.h"

namespace contract_test {

shell::Context four_windows();
// The GTK backend's case (gtk_driver.cpp), for suites that only it can run.
BackendCase gtk_backend_case();

class ShellContract : public ::testing::TestWithParam<BackendCase> {
 protected:
  void SetUp() override;

  // Builds the app, runs the loop, and runs `body` on a worker once every page is ready.
  // Returns the loop's exit code.
  int run(std::function<void(const shell::AppHandle&, PageDriver&)> body);

  // Waits until the page of `label` has `count` payloads of `event`; answers what it has then.
  std::vector<nlohmann::json> wait_received(const std::string& label, const std::string& event,
                                            std::size_t count);

  shell::Builder builder_;
  shell::Context context_ = four_windows();
  std::unique_ptr<PageDriver> driver_;
  std::atomic<int> echo_calls_{0};
  base::Mutex mutex_;
  std::vector<nlohmann::json> native_payloads_ GUARDED_BY(mutex_);
};

}  // namespace contract_test
