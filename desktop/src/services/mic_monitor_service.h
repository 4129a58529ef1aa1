// MicMonitorService: the running microphone-use monitor, kept in AppState::mic_monitor while
// monitoring is active, and its background loop.
//
// The service holds what the monitoring commands and the loop share: the flag that keeps the
// loop alive (`is_monitoring`), the latest detection result, the processes already reported,
// the two per-meeting flags and the handle of a pending automatic pause. `start` spawns the
// loop on a thread the service owns; the loop polls its own detector every 5 s, emits
// "mic-usage-changed", "show-mic-notification" and "show-meeting-end-notification", notes
// whether a recording ran during a meeting and then arms the automatic pause, and cancels a
// pending pause when the microphone is in use again.
//
// One loop at a time: every loop runs inside the lane of its AppState (`loop_lane`), so the
// loop of a new service begins only once the loop of the service it replaces has ended; `stop`
// wakes a sleeping loop at once. The destructor stops, wakes and joins the loop.
//
// Hooks for the recording service (wired in set-up, see MicMonitorEnvironment):
//   - `is_recording`: read once per in-use pass; start_mic_monitoring passes the AppState's
//     recording flag;
//   - `arm_auto_pause`: spawns the automatic pause and answers its handle; default none (the
//     pause is not armed and a warning is logged). Dropping the handle must not cancel the
//     task: only `AutoPauseTask::abort` does;
//   - `was_recording_during_session()`: the shared flag that stop and discard of a recording
//     clear after success.
//
// Logs under "app_lib::services::mic_monitor_service".
// Thread-safety: every member may be called from any thread. The mutexes are held only for
// in-memory work; lock order: status, then tracked processes; the auto-pause slot alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app_error.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "services/mic_detector.h"
#include "shell/app.h"

namespace app_lib {

inline constexpr const char* kMicMonitorServiceTarget = "app_lib::services::mic_monitor_service";
inline constexpr std::chrono::seconds kMicPollInterval{5};
inline constexpr std::uint32_t kPeriodicCheckLogEvery = 6;
inline constexpr std::uint8_t kReleaseConfirmPolls = 2;

// A spawned automatic-pause task.
class AutoPauseTask {
 public:
  virtual ~AutoPauseTask() = default;
  // Cancels the task if it has not fired yet; no effect afterwards. Any thread.
  virtual void abort() = 0;
};

// A value and the mutex that guards it.
template <class T>
struct Guarded {
  mutable base::Mutex mutex;
  T value GUARDED_BY(mutex);
};

using TrackedProcesses = std::map<std::uint32_t, ProcessInfo>;

// What the service and its loop share (each member is shared with the loop).
struct MonitorShared {
  std::shared_ptr<std::atomic<bool>> is_monitoring = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<MicUsageStatus>> status = std::make_shared<Guarded<MicUsageStatus>>();
  std::shared_ptr<std::atomic<bool>> notification_shown =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> was_recording_during_session =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<TrackedProcesses>> tracked_processes =
      std::make_shared<Guarded<TrackedProcesses>>();
  std::shared_ptr<Guarded<std::shared_ptr<AutoPauseTask>>> auto_pause_task =
      std::make_shared<Guarded<std::shared_ptr<AutoPauseTask>>>();
};

using DetectorFactory = std::function<base::Result<std::unique_ptr<MicDetector>, AppError>()>;

// What the monitor reaches outside itself. Unset members take their defaults (`resolved`).
struct MicMonitorEnvironment {
  // Emits to every window and native listener. Default: AppHandle::emit.
  std::function<base::Status<std::string>(const shell::AppHandle&, const std::string& event,
                                          const nlohmann::json& payload)>
      emit;
  // Whether a recording runs. Default: false (start_mic_monitoring passes the AppState's).
  std::function<bool(const shell::AppHandle&)> is_recording;
  // Spawns the automatic pause. Default: unset (not armed).
  std::function<std::shared_ptr<AutoPauseTask>(const shell::AppHandle&)> arm_auto_pause;
  // Makes a detector. Default: create_platform_detector.
  DetectorFactory create_detector;
  // Sleeps between passes; false when stop was requested first. Default: base::sleep_for.
  std::function<bool(std::stop_token, std::chrono::steady_clock::duration)> sleep;
  // Wall clock of the initial status. Default: the system clock.
  std::shared_ptr<const base::Clock> clock;
  // One loop at a time. Default: a new lane (start_mic_monitoring passes the AppState's).
  std::shared_ptr<std::mutex> loop_lane;

  MicMonitorEnvironment resolved(const shell::AppHandle& app) const;
};

// The detector of this platform (PulseMicDetector over the record-stream consent store, the
// /proc lister and the system clock). Never fails in practice; callers still handle the error.
base::Result<std::unique_ptr<MicDetector>, AppError> create_platform_detector();

// The processes of `list` not tracked before, in list order; the map then holds exactly the
// pids of `list`. Logs each new one.
std::vector<ProcessInfo> mic_monitor_step(Guarded<TrackedProcesses>& tracked,
                                          const std::vector<ProcessInfo>& list);

// The payloads of "show-mic-notification" and "show-meeting-end-notification" (keys sorted).
nlohmann::json mic_notification_payload(const MicUsageStatus& status);
nlohmann::json meeting_end_notification_payload(bool was_recording_during_session);

// The loop's own callables, bound to the application by the service.
struct MonitorLoopHooks {
  std::function<base::Status<std::string>(const std::string& event, const nlohmann::json& payload)>
      emit;
  std::function<bool()> is_recording;
  std::function<std::shared_ptr<AutoPauseTask>()> arm_auto_pause;  // may be unset
};

// The loop's passes, without the thread and the sleep: `pass` runs one pass and answers false
// when it found monitoring off (the loop ends). Used by one thread at a time.
class MonitorLoop {
 public:
  MonitorLoop(std::unique_ptr<MicDetector> detector, MonitorShared shared, MonitorLoopHooks hooks);
  bool pass();

  bool session_active() const { return session_active_; }
  std::uint8_t pending_release_polls() const { return pending_release_polls_; }

 private:
  std::unique_ptr<MicDetector> detector_;
  MonitorShared shared_;
  MonitorLoopHooks hooks_;
  std::uint32_t check_count_ = 0;
  bool session_active_ = false;
  std::uint8_t pending_release_polls_ = 0;
};

// The loop thread's body: takes the lane, then passes with a sleep of `interval` after each
// until a pass finds monitoring off.
void run_monitor_loop(
    MonitorLoop loop, std::stop_token stop, std::mutex& lane,
    const std::function<bool(std::stop_token, std::chrono::steady_clock::duration)>& sleep,
    std::chrono::steady_clock::duration interval = kMicPollInterval);

class MicMonitorService {
 public:
  // A service that is not monitoring yet, with an empty status stamped now.
  MicMonitorService(shell::AppHandle app, std::unique_ptr<MicDetector> detector,
                    MicMonitorEnvironment env = {});
  ~MicMonitorService();
  MicMonitorService(const MicMonitorService&) = delete;
  MicMonitorService& operator=(const MicMonitorService&) = delete;

  // Starts the loop with a second detector. Only once, on a new service. Error: the detector
  // factory's error (nothing is started).
  base::Status<AppError> start();
  // Clears is_monitoring and both per-meeting flags and wakes the loop (it ends without another
  // pass); logs "Stopping microphone usage monitoring", or warns when not monitoring. Leaves a
  // pending automatic pause, the status and the tracked processes alone.
  void stop();
  // The same without a log line, for callers that write their own: answers whether it was
  // monitoring.
  bool stop_quietly();

  MicUsageStatus mic_status_snapshot() const;
  bool is_monitoring() const { return shared_.is_monitoring->load(); }
  const std::shared_ptr<std::atomic<bool>>& was_recording_during_session() const {
    return shared_.was_recording_during_session;
  }
  const MonitorShared& shared() const { return shared_; }

 private:
  const shell::AppHandle app_handle_;
  const MicMonitorEnvironment env_;
  MonitorShared shared_;
  Guarded<std::unique_ptr<MicDetector>> detector_;
  std::jthread loop_;
};

}  // namespace app_lib
