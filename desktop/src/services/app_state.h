// AppState: the locks and flags the recording, the microphone monitor and the windows share.
// Every lock and flag is its own shared object, so that a holder may keep one of them alone;
// all mutable state sits behind those RwLocks and atomics.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/rw_lock.h"
#include "services/recording_state.h"

namespace app_lib {

class MicMonitorService;

class AppState {
 public:
  using MicMonitorSlot = base::RwLock<std::shared_ptr<MicMonitorService>>;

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

}  // namespace app_lib
