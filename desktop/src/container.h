// Container: the program's one piece of shared state, created once at the start of
// build_app and registered with the shell as managed state.
//
// Nothing in it is replaced after creation, so any thread may read its members without a
// lock; all mutable state sits behind the RwLocks and atomic flags of AppState or inside the
// services, which state their own rules.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/rw_lock.h"
#include "services/chat_transfers.h"
#include "services/auth_service.h"
#include "services/mic_monitor_service.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/recording_state.h"
#include "services/transcription_service.h"

namespace app_lib {

namespace recording_service {
class RecordingController;
}

class AppState {
 public:
  using MicMonitorSlot = base::RwLock<std::shared_ptr<MicMonitorService>>;

  // Every lock and flag is its own shared object: a holder may keep one of them alone.
  static std::shared_ptr<AppState> create();

  const std::shared_ptr<base::RwLock<RecordingState>> recording_state;
  const std::shared_ptr<base::RwLock<AudioState>> audio_state;
  const std::shared_ptr<MicMonitorSlot> mic_monitor;
  // Held by the running microphone-monitor loop for its whole life, so that a loop started
  // after a stop begins only once the stopped one has ended.
  const std::shared_ptr<std::mutex> mic_monitor_loop_lane;
  // False at start; set by a completed sign-in, cleared by sign-out.
  const std::shared_ptr<std::atomic<bool>> authenticated;
  // True at start; the pages set it from the user's profile feature flag.
  const std::shared_ptr<std::atomic<bool>> ask_pellix_panel_restricted;
  // An unsupported version found during a recording, re-checked after it. Take with
  // take_version_check_deferred so that only one taker sees it set.
  const std::shared_ptr<std::atomic<bool>> version_check_deferred;

  bool take_version_check_deferred() const { return version_check_deferred->exchange(false); }

  // The Ask panel may be opened only while signed in and not restricted.
  bool ask_pellix_panel_blocked() const {
    return !authenticated->load() || ask_pellix_panel_restricted->load();
  }

 private:
  AppState();
};

class RecordingService {
 public:
  RecordingService(std::shared_ptr<AppState> app_state,
                   std::shared_ptr<TranscriptionService> transcription_service,
                   recording_service::DeliveryOptions delivery_options = {})
      : app_state_(std::move(app_state)),
        transcription_service_(std::move(transcription_service)),
        chunk_delivery_(std::make_shared<recording_service::ChunkDelivery>(
            app_state_->recording_state, transcription_service_, std::move(delivery_options))) {}

  const std::shared_ptr<AppState>& app_state() const { return app_state_; }
  const std::shared_ptr<TranscriptionService>& transcription_service() const {
    return transcription_service_;
  }
  // The chunk sender, the failed-chunk queue and the retry passes of every recording.
  const std::shared_ptr<recording_service::ChunkDelivery>& chunk_delivery() const { return chunk_delivery_; }

 private:
  const std::shared_ptr<AppState> app_state_;
  const std::shared_ptr<TranscriptionService> transcription_service_;
  const std::shared_ptr<recording_service::ChunkDelivery> chunk_delivery_;
};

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
