#include "container.h"

#include <chrono>
#include <mutex>

#include "app_stores.h"
#include "platform/audio_host_pulse.h"
#include "platform/http_client.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/chat_transfers.h"
#include "services/recording_service/recording_controller.h"
#include "services/recording_service/recording_service.h"
#include "services/recording_service/startup_backlog.h"
#include "services/transcription_service.h"
#include "utils/api_urls.h"

namespace app_lib {
namespace {

// PulseAudio, connected on first use: building the Container starts no audio thread.
Container::AudioHostSource pulse_host_on_first_use() {
  struct Slot {
    std::once_flag once;
    std::shared_ptr<platform::AudioHost> host;
  };
  return [slot = std::make_shared<Slot>()] {
    std::call_once(slot->once, [&] { slot->host = platform::make_pulse_audio_host(); });
    return slot->host;
  };
}

}  // namespace

std::shared_ptr<Container> Container::create() {
  auto client = platform::HttpClient::create({.connect_timeout = std::chrono::seconds(10)});
  return create(client.ok() ? std::move(client).value() : platform::HttpClient::create_default());
}

std::shared_ptr<Container> Container::create(std::shared_ptr<platform::HttpClient> client,
                                             AudioHostSource audio_host) {
  auto api_urls = std::make_shared<utils::ApiUrls>();
  auto auth_service = std::make_shared<AuthService>(client);
  auto app_state = AppState::create();
  auto auth_service_ref = std::make_shared<AuthServiceRef>(AuthServiceRef{auth_service});
  auto user_token = std::make_shared<StoredUserToken>(auth_service);
  auto transcription_service = std::make_shared<TranscriptionService>(
      std::move(client), [user_token] { return user_token->load(); },
      [api_urls] { return api_urls->api(); });
  auto recording_service = std::make_shared<RecordingService>(app_state, transcription_service);
  auto container = std::make_shared<Container>();
  container->audio_host = audio_host ? std::move(audio_host) : pulse_host_on_first_use();
  container->app_state = std::move(app_state);
  container->recording = std::make_shared<recording_service::RecordingController>(
      recording_service, recording_service::default_recording_options(container->audio_host));
  container->backlog = std::make_shared<recording_service::StartupBacklog>(
      container->app_state->recording_state, transcription_service);
  container->recording_service = std::move(recording_service);
  container->auth_service_ref = std::move(auth_service_ref);
  container->transcription_service = std::move(transcription_service);
  container->auth_service = std::move(auth_service);
  container->user_token = std::move(user_token);
  container->api_urls = std::move(api_urls);
  container->chat_transfers = std::make_shared<ChatTransfers>();
  return container;
}

void Container::bind_application(const shell::AppHandle& app) const {
  user_token->bind(auth_store(app));
}

}  // namespace app_lib
