// A real shell application on the headless backend, run on its own thread for a test.
// The test plays the pages through `controller()`; the destructor ends the loop and joins.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "shell/app.h"
#include "shell/headless.h"

namespace pellix_test {

class HeadlessApp {
 public:
  // `configure` adds plug-ins, state and hooks to the builder; the backend is set here.
  HeadlessApp(shell::Context context, const std::function<void(shell::Builder&)>& configure,
              shell::RunEventHandler on_run = {}, shell::headless::Options options = {}) {
    auto made = shell::headless::make_backend(std::move(options));
    controller_ = made.controller;
    shell::Builder builder;
    builder.backend(std::move(made.backend));
    configure(builder);
    auto built = builder.build(std::move(context));
    if (!built.ok()) {
      build_error_ = built.error().to_string();
      return;
    }
    app_ = std::make_unique<shell::App>(std::move(built).value());
    handle_ = std::make_unique<shell::AppHandle>(app_->handle());
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    thread_ = std::thread([this, on_run, ready = std::move(ready)]() mutable {
      app_->run([&, on_run](const shell::AppHandle& app, shell::RunEvent& event) {
        if (on_run) on_run(app, event);
        if (event.kind == shell::RunEvent::Kind::ready) ready.set_value();
      });
    });
    if (ready_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      build_error_ = "the app did not become ready";
    }
  }

  ~HeadlessApp() {
    if (handle_) handle_->exit(0);
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return build_error_.empty(); }
  const std::string& error() const { return build_error_; }
  shell::headless::Controller& controller() { return *controller_; }
  const shell::AppHandle& handle() const { return *handle_; }

  // Invokes from the page of `label` and waits for the answer.
  shell::InvokeResponse invoke(const std::string& label, const std::string& command,
                               shell::InvokePayload payload = nlohmann::json::object()) {
    auto f = controller_->invoke(label, command, std::move(payload));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return shell::InvokeResponse::rejected("timed out waiting for the answer");
    }
    return f.get();
  }

 private:
  std::shared_ptr<shell::headless::Controller> controller_;
  std::unique_ptr<shell::App> app_;
  std::unique_ptr<shell::AppHandle> handle_;
  std::thread thread_;
  std::string build_error_;
};

// The four windows of the program, each hidden but "main".
shell::Context four_window_context();

}  // namespace pellix_test
