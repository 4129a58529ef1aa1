/*
 * Creates the shared locks and flags in their starting state: signed out, panel restricted and no
 * version check waiting.
 */
#include "services/app_state.h"

namespace app_lib {

AppState::AppState()
    : recording_state(std::make_shared<base::RwLock<RecordingState>>()),
      audio_state(std::make_shared<base::RwLock<AudioState>>()),
      mic_monitor(std::make_shared<MicMonitorSlot>()),
      mic_monitor_loop_lane(std::make_shared<std::mutex>()),
      authenticated(std::make_shared<std::atomic<bool>>(false)),
      ask_pellix_panel_restricted(std::make_shared<std::atomic<bool>>(true)),
      version_check_deferred(std::make_shared<std::atomic<bool>>(false)) {}

// std::make_shared cannot reach the private constructor, hence the plain new.
std::shared_ptr<AppState> AppState::create() { return std::shared_ptr<AppState>(new AppState()); }

}  // namespace app_lib
