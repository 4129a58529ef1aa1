/*
 * Builds the services and platform back ends the program shares and wires them together.
 * Container::create makes the HTTP client, and its second form builds the services around that
 * client with one AppState, one AuthService and one ApiUrls between them. What needs the
 * application handle waits for bind_application, which gives the user token its store and installs
 * the screenshot and context capture services.
 */
#include "container.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app_stores.h"
#include "base/log.h"
#include "platform/audio_host_pulse.h"
#include "platform/desktop_context.h"
#include "platform/http_client.h"
#include "platform/opener.h"
#include "platform/portal_screen_capture.h"
#include "platform/process_lister.h"
#include "platform/sleep_inhibitor.h"
#include "platform/tool_screen_capture.h"
#include "services/app_state.h"
#include "services/auth_service.h"
#include "services/chat_transfers.h"
#include "services/context_capture.h"
#include "services/recording_service/recording_controller.h"
#include "services/recording_service/recording_service.h"
#include "services/recording_service/startup_backlog.h"
#include "services/screenshot_service.h"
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
  // Copies of this function share one Slot, so they all give the same host; a once_flag can be
  // neither copied nor moved, hence the shared_ptr. Callers that arrive during the first
  // connection wait in call_once until it is done.
  return [slot = std::make_shared<Slot>()] {
    std::call_once(slot->once, [&] {
      platform::PulseHostOptions options;
      // The threads that carry audio ask for a higher priority, so that a busy machine does not
      // starve them.
      options.thread_priority = platform::make_thread_priority(platform::system_priority_ways());
      // The result is kept whatever it is: only an exception would let a later call try again.
      slot->host = platform::make_pulse_audio_host(std::move(options));
    });
    return slot->host;
  };
}

// The capture tool the user configured (PELLIX_SCREENSHOT_TOOL), if any.
std::optional<std::filesystem::path> configured_tool() {
  const char* value = std::getenv("PELLIX_SCREENSHOT_TOOL");
  // A variable that is set but empty counts as not set, so it does not switch off the portal on
  // Wayland.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// A configured tool is the user's choice on any desktop; otherwise a Wayland session's screen
// is read through the portal (with the X11 tools where no portal answers), as X11 tools see
// only the X server's own windows.
std::shared_ptr<platform::ScreenCapture> desktop_screen_capture() {
  const auto tool = configured_tool();
  std::shared_ptr<platform::ScreenCapture> capture =
      std::make_shared<platform::ToolScreenCapture>(platform::known_capture_tools(tool));
  if (!tool && platform::is_wayland_session()) {
    capture = std::make_shared<platform::PortalScreenCapture>(std::move(capture));
  }
  return capture;
}

}  // namespace

std::shared_ptr<Container> Container::create() {
  auto client = platform::HttpClient::create({.connect_timeout = std::chrono::seconds(10)});
  // If the client with the 10 second connect limit cannot be made, the default client takes its
  // place, so start-up goes on.
  return create(client.ok() ? std::move(client).value() : platform::HttpClient::create_default());
}

std::shared_ptr<Container> Container::create(std::shared_ptr<platform::HttpClient> client,
                                             AudioHostSource audio_host) {
  auto api_urls = std::make_shared<utils::ApiUrls>();
  auto auth_service = std::make_shared<AuthService>(client);
  auto app_state = AppState::create();
  auto auth_service_ref = std::make_shared<AuthServiceRef>(AuthServiceRef{auth_service});
  auto user_token = std::make_shared<StoredUserToken>(auth_service);
  // The token and the base URL are passed as functions, so they can be read at the time of use
  // instead of being fixed here. The lambdas share ownership of user_token and api_urls. The
  // client may be moved because the auth service already has its copy.
  auto transcription_service = std::make_shared<TranscriptionService>(
      std::move(client), [user_token] { return user_token->load(); },
      [api_urls] { return api_urls->api(); });
  auto recording_service = std::make_shared<RecordingService>(app_state, transcription_service);
  auto container = std::make_shared<Container>();
  container->sleep_inhibitor = platform::make_logind_sleep_inhibitor();
  container->screen_capture = desktop_screen_capture();
  container->process_lister = std::make_shared<context_capture::ExecutableProcessLister>(
      std::make_unique<platform::ProcProcessLister>());
  container->active_window = std::make_shared<platform::X11ActiveWindow>();
  container->opener = platform::make_desktop_opener();
  // A source given by the caller, such as a fake in a test, replaces PulseAudio altogether.
  container->audio_host = audio_host ? std::move(audio_host) : pulse_host_on_first_use();
  container->app_state = std::move(app_state);
  // recording_options() reads the container's audio_host and sleep_inhibitor, so both must be
  // assigned above this line; otherwise the controller would be built with empty ones.
  container->recording = std::make_shared<recording_service::RecordingController>(
      recording_service, container->recording_options());
  // The local app_state has been moved from by now, so the recording state is reached through the
  // container. The local services are moved only below, after their last use here.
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

recording_service::RecordingOptions Container::recording_options() const {
  auto options = recording_service::default_recording_options(audio_host);
  // The defaults are built from the audio source alone, so the inhibitor has to be added here for
  // recordings to have it.
  options.sleep_inhibitor = sleep_inhibitor;
  return options;
}

void Container::bind_application(const shell::AppHandle& app) const {
  // The token object was created without a store, since opening one takes the application handle.
  user_token->bind(auth_store(app));
  // The cast succeeds only when desktop_screen_capture chose the portal, so the log line tells
  // which way captures go.
  if (std::dynamic_pointer_cast<platform::PortalScreenCapture>(screen_capture)) {
    base::log::info(screenshot_service::kTarget,
                    "[SCREENSHOTS] Wayland session: captures go through the portal");
  }
  (void)screenshot_service::install_screenshot_backend(
      app, std::make_shared<screenshot_service::AreaScreenshotBackend>(app.paths().data,
                                                                       screen_capture));
  // An active window of this very process counts only while one of its windows has the focus.
  (void)context_capture::install_context_capture(
      app, std::make_shared<context_capture::ContextCaptureService>(
               process_lister, active_window, [app] {
                 // The handle is captured by value, because the service keeps this function after
                 // bind_application has returned. A window whose focus cannot be read counts as
                 // not focused, and the search goes on with the next one.
                 for (const auto& window : app.windows()) {
                   if (window.is_focused().value_or(false)) return true;
                 }
                 return false;
               }));
}

}  // namespace app_lib
