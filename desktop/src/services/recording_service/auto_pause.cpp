/*
 * Pauses a recording after a delay spent on a background thread. AutoPauses::arm notes the current
 * generation and starts a thread in run_auto_pause, which sleeps, checks the state under read
 * locks, then decides again under the write lock before pausing. Cancelling and destruction both
 * reach a waiting thread through stop tokens.
 */
#include "services/recording_service/auto_pause.h"

#include <chrono>

#include "app_error.h"
#include "base/log.h"
#include "base/runtime.h"
#include "services/recording_service/auto_pause_override.h"
#include "services/recording_service/upload_failures.h"
#include "windows/system_tray.h"

namespace app_lib::recording_service {
namespace log = base::log;

namespace {
constexpr const char* kAutoPauseTarget = "app_lib::services::auto_pause";
}  // namespace

void run_auto_pause(base::RwLock<RecordingState>& state, const shell::AppHandle& app,
                    std::uint64_t generation, std::stop_token stop) {
  const auto delay = auto_pause_secs_override();
  log::info(kAutoPauseTarget, "⏲️ [AUTO-PAUSE] Meeting ended — auto-pause armed ({})",
            auto_pause_delay_text(delay));
  // A deadline far beyond any run: a huge delay waits "forever" instead of overflowing.
  constexpr auto kLongest = std::chrono::hours(24 * 365 * 100);
  // Converting seconds to the clock's finer unit multiplies the count, so the clamp comes first.
  // With nanosecond ticks, 100 years is 3,153,600,000 s, about 3.15e18 ticks, which fits in 64
  // bits.
  const auto wait = delay > std::chrono::duration_cast<std::chrono::seconds>(kLongest)
                        ? std::chrono::steady_clock::duration(kLongest)
                        : std::chrono::steady_clock::duration(delay);
  if (!base::sleep_for(stop, wait)) return;
  bool recording = false, paused = false;
  {
    const auto s = state.read();
    recording = s->is_recording && s->generation == generation;
  }
  {
    const auto s = state.read();
    paused = s->is_paused;
  }
  if (!recording || paused) {
    log::info(kAutoPauseTarget,
              "🛈 [AUTO-PAUSE] Nothing to pause (is_recording={}, is_paused={})", recording,
              paused);
    return;
  }
  log::info(kAutoPauseTarget,
            "⏸️ [AUTO-PAUSE] Recording still running after meeting end — auto-pausing");
  bool applied = false;
  {
    // The state can change once the read locks are released, so the decision is repeated under the
    // lock that applies it.
    auto s = state.write();
    // Only the recording that ran during the meeting, and not one being stopped or discarded.
    applied = !stop.stop_requested() && s->generation == generation && s->is_recording &&
              !s->is_finalizing && !s->is_discarding;
    if (applied) {
      set_paused(*s, true);
      log::info(kRecordingServiceTarget, "Recording paused");
    }
  }
  if (!applied) {
    log::info(kAutoPauseTarget,
              "🛈 [AUTO-PAUSE] Recording ended before auto-pause could apply: {}",
              AppError::recording("No recording in progress").to_string());
    return;
  }
  (void)system_tray::update_tray_status(app);
  if (auto emitted = app.emit("show-auto-pause-reminder", nullptr); !emitted.ok()) {
    log::error(kAutoPauseTarget, "❌ [AUTO-PAUSE] Failed to emit reminder event: {}",
               emitted.error().to_string());
  }
}

AutoPauses::AutoPauses(std::shared_ptr<base::RwLock<RecordingState>> state)
    : state_(std::move(state)) {}

AutoPauses::~AutoPauses() {
  // The threads are moved out under the lock but joined after its release, so a slow join does not
  // hold the mutex.
  std::vector<std::jthread> threads;
  {
    base::MutexLock lock(mutex_);
    cancel_.request_stop();
    threads.swap(threads_);
  }
  for (auto& thread : threads) {
    thread.request_stop();
    if (thread.joinable()) thread.join();
  }
}

void AutoPauses::arm(const shell::AppHandle& app) {
  // Taken at arming, not after the wait, so a wait that outlives this generation pauses nothing.
  const std::uint64_t armed_for = state_->read()->generation;
  base::MutexLock lock(mutex_);
  std::stop_token cancel = cancel_.get_token();
  std::erase_if(threads_, [](std::jthread& t) { return !t.joinable(); });
  threads_.push_back(base::spawn_owned(
      "auto-pause", [state = state_, app, armed_for, cancel](std::stop_token own) {
        // Joins the thread's own stop and the shared cancel into one token. A callback runs at
        // once if its token is already stopped, so an early cancel still counts. The source is
        // declared first because the callbacks refer to it and must be destroyed before it.
        std::stop_source either;
        std::stop_callback on_own(own, [&] { either.request_stop(); });
        std::stop_callback on_cancel(cancel, [&] { either.request_stop(); });
        run_auto_pause(*state, app, armed_for, either.get_token());
      }));
}

void AutoPauses::cancel() {
  base::MutexLock lock(mutex_);
  cancel_.request_stop();
  // A stop source cannot be reset; without a new one, later arms would start out cancelled.
  cancel_ = std::stop_source();
}

}  // namespace app_lib::recording_service
