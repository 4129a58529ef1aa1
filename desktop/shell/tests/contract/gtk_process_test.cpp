// What only real WebKitGTK windows show: the four windows share one web process, hidden windows
// load after the first window's page, and a web process that dies takes every page with it and
// every window comes back.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "contract.h"
#include "testing/eventually.h"

namespace contract_test {
namespace {

using nlohmann::json;

// The web processes among this process's children.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid() && comm.rfind("WebKitWebProces", 0) == 0 && state != 'Z') {
      out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return out;
}

struct Requests {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // (window, path), in order

  void add(const shell::AssetRequest& request) {
    std::lock_guard lock(mutex);
    seen.emplace_back(request.window_label, request.path);
  }
  std::size_t pages_of(const std::string& label) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [window, path] : seen) n += window == label && path != "/test.js";
    return n;
  }
};

TEST_P(ShellContract, OneWebProcessAndHiddenPagesAfterTheFirst) {
  auto requests = std::make_shared<Requests>();
  builder_.asset_handler([this, requests](const shell::AssetRequest& request) {
    requests->add(request);
    return driver_->asset(request);
  });
  EXPECT_EQ(
      run([&](const shell::AppHandle&, PageDriver&) { EXPECT_EQ(web_processes().size(), 1u); }), 0);
  // "main" asked for its page and its script before any hidden window asked for anything.
  std::lock_guard lock(requests->mutex);
  ASSERT_GE(requests->seen.size(), 2u);
  EXPECT_EQ(requests->seen[0].first, "main");
  EXPECT_EQ(requests->seen[1], (std::pair<std::string, std::string>{"main", "/test.js"}));
}

TEST_P(ShellContract, EndedWebProcessReloadsEveryWindow) {
  auto requests = std::make_shared<Requests>();
  builder_.asset_handler([this, requests](const shell::AssetRequest& request) {
    requests->add(request);
    return driver_->asset(request);
  });
  std::atomic<int> hook_calls{0};
  builder_.on_web_process_ended([&](const shell::AppHandle&) { ++hook_calls; });
  EXPECT_EQ(run([&](const shell::AppHandle&, PageDriver& driver) {
              const auto before = web_processes();
              ASSERT_EQ(before.size(), 1u);
              ASSERT_EQ(kill(before[0], SIGKILL), 0);
              auto reloaded = [&] {
                for (const auto& label : {"main", "overlay", "notification", "ask-example-panel"}) {
                  if (requests->pages_of(label) < 2) return false;
                }
                return true;
              };
              ASSERT_TRUE(pellix_test::eventually(reloaded, std::chrono::seconds(30)))
                  << "not every window loaded its page again";
              for (const auto& label : {"main", "overlay", "notification", "ask-example-panel"}) {
                ASSERT_TRUE(driver.wait_ready(label)) << label;
                EXPECT_EQ(driver.invoke(label, "whoami", json::object()).value, label);
              }
              EXPECT_EQ(web_processes().size(), 1u);  // still one process for all four
            }),
            0);
  EXPECT_EQ(hook_calls, 1);
}

}  // namespace
}  // namespace contract_test
