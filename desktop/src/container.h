// Container: the program's one piece of shared state, created once at the start of
// build_app and registered with the shell as managed state.
//
// Nothing in it is replaced after creation, so any thread may read its members without a
// lock; all mutable state sits behind the RwLocks and atomic flags of AppState
// (services/app_state.h) or inside the services, which state their own rules.
//
// Only the handles are declared here: a user includes the headers of the services it calls.
#pragma once

#include <functional>
#include <memory>

namespace platform {
class ActiveWindowSource;
class AudioHost;
class HttpClient;
class Opener;
class ProcessLister;
class ScreenCapture;
class SleepInhibitor;
}  // namespace platform

namespace shell {
class AppHandle;
}

namespace app_lib {

class AppState;
class AuthService;
struct AuthServiceRef;
class ChatTransfers;
class RecordingService;
class StoredUserToken;
class TranscriptionService;
namespace recording_service {
class RecordingController;
class StartupBacklog;
struct RecordingOptions;
}  // namespace recording_service
namespace utils {
class ApiUrls;
}

struct Container {
  // The capture host, made on first use (PulseAudio in the program) and the same after it.
  using AudioHostSource = std::function<std::shared_ptr<platform::AudioHost>()>;

  // Builds the HTTP client (10 s connect time-out, or the library's defaults when that
  // fails), then the services and the state, each exactly once.
  static std::shared_ptr<Container> create();
  // The same, over a given client and, when one is given, a given capture host (tests).
  static std::shared_ptr<Container> create(std::shared_ptr<platform::HttpClient> client,
                                           AudioHostSource audio_host = {});

  // Binds what needs the application, which exists only after the Container: the sign-in
  // store that user_token reads, and the screenshot and context-capture services of `app`
  // over screen_capture, process_lister and active_window. Once, by the set-up, before
  // anything records.
  void bind_application(const shell::AppHandle& app) const;
  // The recording's options over audio_host and sleep_inhibitor, for its controller.
  recording_service::RecordingOptions recording_options() const;

  std::shared_ptr<AppState> app_state;
  std::shared_ptr<RecordingService> recording_service;
  // The recording's state machine over recording_service (start, stop, pause, discard, the
  // clean-up); services/recording_service/recording_controller.h.
  std::shared_ptr<recording_service::RecordingController> recording;
  // The audio earlier runs left on disk, delivered once the API is known;
  // services/recording_service/startup_backlog.h.
  std::shared_ptr<recording_service::StartupBacklog> backlog;
  std::shared_ptr<AuthServiceRef> auth_service_ref;
  std::shared_ptr<TranscriptionService> transcription_service;
  std::shared_ptr<AuthService> auth_service;
  // The stored user token that transcription_service sends (auth_service.h).
  std::shared_ptr<StoredUserToken> user_token;
  // The current API and web-app base URLs (utils/api_urls.h).
  std::shared_ptr<utils::ApiUrls> api_urls;
  AudioHostSource audio_host;
  // The chats waiting between the main window's Ask page and the Ask panel.
  std::shared_ptr<ChatTransfers> chat_transfers;

  // The platform objects, each made here once and handed to its user: the recording's sleep
  // lock (logind), the screenshots' capture (a configured tool, the desktop portal in a
  // Wayland session, else the X11 area-selection tools), the context capture's processes
  // (/proc) and active window (X11), and the opener of browser links (GIO).
  std::shared_ptr<platform::SleepInhibitor> sleep_inhibitor;
  std::shared_ptr<platform::ScreenCapture> screen_capture;
  std::shared_ptr<platform::ProcessLister> process_lister;
  std::shared_ptr<platform::ActiveWindowSource> active_window;
  std::shared_ptr<platform::Opener> opener;
};

}  // namespace app_lib
