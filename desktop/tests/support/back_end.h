// The development back end for a test: started on a loopback port with its data in a folder of
// the test's own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dev_backend/dev_backend.h"

namespace pellix_test {

// Starts the back end on `port` (0: any free one) with its data under `data_dir`; null when
// it could not have that port.
inline std::unique_ptr<dev_backend::DevBackend> start_back_end(
    const std::filesystem::path& data_dir, int port = 0,
    dev_backend::DevBackendOptions options = {}) {
  options.data_dir = data_dir;
  auto backend = std::make_unique<dev_backend::DevBackend>(std::move(options));
  const auto bound = backend->start(port);
  if (port != 0 && bound != port) return nullptr;
  return backend;
}

// The browser half of a desktop sign-in: the signed-in development user approves `code` on
// the web application's page.
inline void approve_sign_in(const dev_backend::DevBackend& backend, const std::string& code) {
  httplib::Client browser("127.0.0.1", backend.port());
  auto approved = browser.Post(
      "/api/auth/desktop-approve/", {{"Authorization", "Token " + backend.options().dev_token}},
      nlohmann::json{{"desktop_auth_token", code}}.dump(), "application/json");
  ASSERT_TRUE(approved) << "no answer from the back end";
  ASSERT_EQ(approved->status, 200) << approved->body;
}

}  // namespace pellix_test
