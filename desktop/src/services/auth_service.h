// AuthService: owner of the program's one HTTP client. Thread-safe (the client is).
#pragma once

#include <memory>

#include "platform/http_client.h"

namespace app_lib {

class AuthService {
 public:
  explicit AuthService(std::shared_ptr<platform::HttpClient> client) : client_(std::move(client)) {}
  // The shared client; every request of the program's own code goes through it.
  const std::shared_ptr<platform::HttpClient>& client() const { return client_; }

 private:
  const std::shared_ptr<platform::HttpClient> client_;
};

// A further handle over the one AuthService, held by the Container and the
// TranscriptionService.
struct AuthServiceRef {
  std::shared_ptr<AuthService> auth_service;
};

}  // namespace app_lib
