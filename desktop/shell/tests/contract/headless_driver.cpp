// The contract on the headless backend: the Controller plays the pages.
#include <chrono>

#include "contract.h"
#include "shell/headless.h"

namespace contract_test {
namespace {

// Adapts the contract tests' page driver to a backend without a browser. attach must come first:
// it makes the backend, gives it to the builder and keeps the controller, through which the later
// calls act as a page. Calls that expect an answer pass their future to one bounded wait, while
// received picks one event out of a window's recorded deliveries.
class HeadlessDriver final : public PageDriver {
 public:
  bool has_script_engine() const override { return false; }
  void attach(shell::Builder& builder) override {
    auto made = shell::headless::make_backend();
    controller_ = made.controller;
    builder.backend(std::move(made.backend));
  }
  // There is no page load to wait for, so the answer is true for any label, even one that no
  // window has.
  bool wait_ready(const std::string&) override { return true; }

  shell::InvokeResponse invoke(const std::string& label, const std::string& command,
                               const nlohmann::json& payload) override {
    return wait(controller_->invoke(label, command, payload));
  }
  shell::InvokeResponse listen(const std::string& label, const std::string& event) override {
    return wait(controller_->listen(label, event));
  }
  std::vector<nlohmann::json> received(const std::string& label,
                                       const std::string& event) override {
    std::vector<nlohmann::json> out;
    for (const auto& delivery : controller_->received(label)) {
      if (delivery.event == event) out.push_back(delivery.payload);
    }
    return out;
  }
  void follow_link(const std::string& label, const std::string& url) override {
    controller_->navigate(label, url);
  }
  void load_foreign(const std::string& label) override {
    controller_->load_foreign_page(label, "http://127.0.0.1:9/");
  }

 private:
  // An answer that does not come within 30 seconds becomes a rejected response, so the test fails
  // on its own expectation instead of blocking in get().
  static shell::InvokeResponse wait(std::future<shell::InvokeResponse> future) {
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return shell::InvokeResponse::rejected("no answer");
    }
    return future.get();
  }
  std::shared_ptr<shell::headless::Controller> controller_;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Backends, ShellContract,
                         ::testing::Values(BackendCase{
                             "Headless",
                             [] { return std::unique_ptr<PageDriver>(new HeadlessDriver); }}),
                         case_name);

}  // namespace contract_test
