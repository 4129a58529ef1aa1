#include "e2e/program_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "setup/app_builder.h"
#include "setup/global_shortcuts.h"
#include "shell/gtk.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/global_shortcut.h"
#include "shell/plugins/plugins.h"
#include "support/back_end.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace e2e_test {

void ProgramFixture::SetUp() {
  // As the program does: X11 where the session has it, else Wayland.
  shell::gtk::prefer_x11_display();
  if (!shell::gtk::display_available())
    GTEST_SKIP() << "needs an X11 or Wayland display (scripts/test starts Xvfb)";
  home_ = fs::temp_directory_path() / (name() + "-" + std::to_string(::getpid()));
  fs::remove_all(home_);
  pellix_test::FreshHome::enter(home_, pellix_test::FreshHome::Runtime::yes);
  ::setenv("APP_ENV", "development", 1);
}

void ProgramFixture::TearDown() {
  if (backend_) backend_->stop();
  if (home_.empty()) return;
  // The engine's helper processes may still be writing their caches as they exit.
  std::error_code ec;
  for (int attempt = 0; attempt < 40; ++attempt) {
    fs::remove_all(home_, ec);
    if (!ec) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "could not remove " << home_ << ": " << ec.message();
}

bool ProgramFixture::start_back_end(dev_backend::DevBackendOptions options) {
  backend_ = pellix_test::start_back_end(home_ / "backend", 8000, std::move(options));
  return backend_ != nullptr;
}

void ProgramFixture::write_signed_in_record() {
  const fs::path dir = home_ / "data" / "com.pellix.io";
  fs::create_directories(dir);
  std::ofstream(dir / "pellix_auth.json")
      << R"({"auth_data":{"auth_token":null,"user_token":"pellix-dev-token",)"
         R"("user_data":{"id":1,"email":"dev@pellix.local","first_name":"Dev","last_name":"User"},)"
         R"("autostart_enabled_for_user":true}})";
}

bool ProgramFixture::logged(const std::string& text) const {
  std::ifstream in(home_ / "data" / "com.pellix.io" / "logs" / "pellix.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  return log.find(text) != std::string::npos;
}

void ProgramFixture::with_program(const std::function<void()>& checks) {
  auto built =
      app_lib::build_app(shell::gtk::make_backend(),
                         std::make_shared<shell::plugins::HeadlessDialogs>(), tray_backend(), [] {
                           return std::shared_ptr<shell::plugins::GlobalShortcuts>(
                               app_lib::global_shortcuts::make_desktop_shortcuts());
                         });
  ASSERT_TRUE(built.ok()) << built.error().to_string();
  shell::App app = std::move(built).value();
  handle_ = std::make_unique<shell::AppHandle>(app.handle());
  std::thread checker;
  app.run([&](const shell::AppHandle& handle, shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::ready) return;
    checker = std::thread([&, handle] {
      checks();
      handle.exit(0);
    });
  });
  if (checker.joinable()) checker.join();
  // The program's own threads may outlive its loop inside this process and keep its state (and
  // with it the single-instance claim) alive; a process would end here and free the claim. Free
  // it, or the next start in this home would hand its launch over to this finished run and end
  // the test process.
  if (auto single = handle_->try_state<shell::plugins::SingleInstanceState>()) single->release();
  handle_.reset();
}

json ProgramFixture::page(const std::string& label, const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    auto f = shell::gtk::call_page_function(
        *handle_, label,
        "if (location.protocol !== 'pellix-app:' || document.readyState !== 'complete') "
        "throw new Error('loading');" +
            body,
        json::object());
    if (f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
      auto r = f.get();
      if (r.ok()) return r.value();
      last = r.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "page " << label << " did not answer: " << last;
  return nullptr;
}

}  // namespace e2e_test
