// TranscriptionService: the meeting back-end client. Thread-safe.
#pragma once

#include <memory>

#include "services/auth_service.h"

namespace app_lib {

class TranscriptionService {
 public:
  TranscriptionService(std::shared_ptr<AuthService> auth_service,
                       std::shared_ptr<AuthServiceRef> auth_service_ref)
      : auth_service_(std::move(auth_service)), auth_service_ref_(std::move(auth_service_ref)) {}

  const std::shared_ptr<AuthService>& auth_service() const { return auth_service_; }

 private:
  const std::shared_ptr<AuthService> auth_service_;
  const std::shared_ptr<AuthServiceRef> auth_service_ref_;
};

}  // namespace app_lib
