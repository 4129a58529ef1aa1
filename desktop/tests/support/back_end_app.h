// A real headless application over a fresh XDG tree, with the development back end on a
// loopback port (back_end_url() points at it) and the log captured: the ground the chunk
// delivery and recording tests stand on. Their fixtures derive from it and add the services.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_stores.h"
#include "base/log.h"
#include "services/auth_service.h"
#include "services/transcription_service.h"
#include "support/back_end.h"
#include "support/headless_app.h"
#include "testing/captured_log.h"
#include "testing/fresh_home.h"
#include "testing/temp_dir.h"

namespace pellix_test {

class BackEndAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::log::init(
                    {.to_stdout = false, .file = std::nullopt, .level = base::log::Level::debug})
                    .ok());
    base::log::add_sink(log_, base::log::Level::debug);
    backend_ = start_back_end(dir_.path() / "backend");
    app_ = std::make_unique<HeadlessApp>(four_window_context(), [](shell::Builder&) {});
    ASSERT_TRUE(app_->ok()) << app_->error();
  }

  void TearDown() override {
    app_.reset();
    backend_.reset();
    base::log::shutdown();
  }

  const shell::AppHandle& handle() const { return app_->handle(); }

  // Time-outs of a few seconds and a back-off of a millisecond: a test never waits long.
  static app_lib::TranscriptionTimeouts quick_timeouts() {
    using namespace std::chrono_literals;
    app_lib::TranscriptionTimeouts t;
    t.start_session = 5s;
    t.send_chunk = 5s;
    t.process_audio = 5s;
    t.discard = 5s;
    t.backoff_base = 1ms;
    return t;
  }

  // The sign-in store's token through `auth`, as the program's Container reads it.
  app_lib::UserTokenSource stored_token(std::shared_ptr<app_lib::AuthService> auth) const {
    auto token = std::make_shared<app_lib::StoredUserToken>(std::move(auth));
    token->bind(app_lib::auth_store(handle()));
    return [token] { return token->load(); };
  }
  // The development back end's URL as the service's base URL.
  app_lib::BaseUrlSource back_end_url() const {
    return [url = backend_->base_url()] { return url; };
  }

  // Stores the development user's sign-in, as a signed-in user's program has it.
  void sign_in(app_lib::AuthService& auth) {
    app_lib::StoredAuthData record;
    record.user_token = backend_->options().dev_token;
    ASSERT_TRUE(auth.save_auth_data(app_lib::auth_store(handle()), record).ok());
  }

  // The requests the back end received whose path ends with `suffix`, in order.
  std::vector<dev_backend::RecordedRequest> requests_ending(const std::string& suffix) const {
    std::vector<dev_backend::RecordedRequest> out;
    for (auto& r : backend_->requests()) {
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(r);
    }
    return out;
  }
  std::string log_text() {
    base::log::flush();
    return log_->text();
  }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }

  FreshHome dir_;  // the program's folders and the back end's, under one root
  std::shared_ptr<CapturedLog> log_ = std::make_shared<CapturedLog>();
  std::unique_ptr<dev_backend::DevBackend> backend_;
  std::unique_ptr<HeadlessApp> app_;
};

}  // namespace pellix_test
