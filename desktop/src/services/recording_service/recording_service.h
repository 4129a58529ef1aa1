// RecordingService: what the recording's state machine works over: the shared state, the
// meeting back-end client and the chunk delivery of every recording. Constant after
// construction; any thread.
#pragma once

#include <memory>

#include "services/app_state.h"
#include "services/recording_service/chunk_delivery.h"
#include "services/transcription_service.h"

namespace app_lib {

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
  const std::shared_ptr<recording_service::ChunkDelivery>& chunk_delivery() const {
    return chunk_delivery_;
  }

 private:
  const std::shared_ptr<AppState> app_state_;
  const std::shared_ptr<TranscriptionService> transcription_service_;
  const std::shared_ptr<recording_service::ChunkDelivery> chunk_delivery_;
};

}  // namespace app_lib
