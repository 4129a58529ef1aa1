// Container: the program's one piece of shared state, created once at the start of
// build_app and registered with the shell as managed state.
//
// Nothing in it is replaced after creation, so any thread may read its members without a
// lock; all mutable state sits behind the RwLocks and atomic flags of AppState
// (services/app_state.h) or inside the services, which state their own rules.
#pragma once

#include <memory>

#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/chat_transfers.h"
#include "services/recording_service/recording_service.h"
#include "services/transcription_service.h"

namespace app_lib {

class MicMonitorService;
namespace recording_service {
class RecordingController;
}

struct Container {
  // Builds the HTTP client (10 s connect time-out, or the library's defaults when that
  // fails), then the services and the state, each exactly once.
  static std::shared_ptr<Container> create();
  // The same, over a given client (tests).
  static std::shared_ptr<Container> create(std::shared_ptr<platform::HttpClient> client);

  std::shared_ptr<AppState> app_state;
  std::shared_ptr<RecordingService> recording_service;
  // The recording's state machine over recording_service (start, stop, pause, discard, the
  // clean-up); services/recording_service/recording_controller.h.
  std::shared_ptr<recording_service::RecordingController> recording;
  std::shared_ptr<AuthServiceRef> auth_service_ref;
  std::shared_ptr<TranscriptionService> transcription_service;
  std::shared_ptr<AuthService> auth_service;
  // The chats waiting between the main window's Ask page and the Ask panel.
  std::shared_ptr<ChatTransfers> chat_transfers = std::make_shared<ChatTransfers>();
};

}  // namespace app_lib
