#include "container.h"

#include <chrono>

#include "services/recording_service/recording_controller.h"

namespace app_lib {

std::shared_ptr<Container> Container::create() {
  auto client = platform::HttpClient::create({.connect_timeout = std::chrono::seconds(10)});
  return create(client.ok() ? std::move(client).value() : platform::HttpClient::create_default());
}

std::shared_ptr<Container> Container::create(std::shared_ptr<platform::HttpClient> client) {
  auto auth_service = std::make_shared<AuthService>(std::move(client));
  auto app_state = AppState::create();
  auto auth_service_ref = std::make_shared<AuthServiceRef>(AuthServiceRef{auth_service});
  auto transcription_service =
      std::make_shared<TranscriptionService>(auth_service, auth_service_ref);
  auto recording_service = std::make_shared<RecordingService>(app_state, transcription_service);
  auto container = std::make_shared<Container>();
  container->app_state = std::move(app_state);
  container->recording = std::make_shared<recording_service::RecordingController>(
      recording_service, recording_service::default_recording_options());
  container->recording_service = std::move(recording_service);
  container->auth_service_ref = std::move(auth_service_ref);
  container->transcription_service = std::move(transcription_service);
  container->auth_service = std::move(auth_service);
  return container;
}

}  // namespace app_lib
