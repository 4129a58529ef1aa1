// The automatic pause of a recording whose meeting ended: the microphone monitor arms it when
// the meeting application lets the microphone go. After the delay (auto_pause_secs_override)
// it pauses the recording that ran during the meeting, when that one still records, is not
// paused and is being neither stopped nor discarded, and emits "show-auto-pause-reminder".
//
// It touches only RecordingState (short holds of its lock, never across the wait) and emits
// through the application handle. Log target: "app_lib::services::auto_pause".
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/rw_lock.h"
#include "base/thread_annotations.h"
#include "services/recording_state.h"
#include "shell/app.h"

namespace app_lib::recording_service {

// The automatic pause of the recording `generation`, on the calling thread: blocks for the
// delay; `stop` cancels it.
void run_auto_pause(base::RwLock<RecordingState>& state, const shell::AppHandle& app,
                    std::uint64_t generation, std::stop_token stop = {});

// The automatic pauses armed for one recording service, each on a thread owned here. Any
// thread.
class AutoPauses {
 public:
  explicit AutoPauses(std::shared_ptr<base::RwLock<RecordingState>> state);
  ~AutoPauses();  // cancels them and joins their threads
  AutoPauses(const AutoPauses&) = delete;
  AutoPauses& operator=(const AutoPauses&) = delete;

  // Arms one for the state's current recording.
  void arm(const shell::AppHandle& app);
  // Cancels every one armed so far (a stop, a discard); later ones are armed anew.
  void cancel();

 private:
  const std::shared_ptr<base::RwLock<RecordingState>> state_;
  base::Mutex mutex_;
  std::stop_source cancel_ GUARDED_BY(mutex_);
  std::vector<std::jthread> threads_ GUARDED_BY(mutex_);
};

}  // namespace app_lib::recording_service
