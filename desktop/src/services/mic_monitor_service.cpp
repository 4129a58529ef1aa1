/*
 * Watches microphone use on a background thread and turns it into events for the application:
 * usage changes, the start of a meeting and its end. MicMonitorService::start creates a detector
 * of its own for the thread and hands a MonitorLoop to it; each pass asks the detector, updates
 * the shared status and tracked processes, and debounces releases before it ends a session.
 * Service and loop share their state through MonitorShared, where is_monitoring is what ends the
 * loop. It must therefore be set before the thread starts and cleared before anyone waits for it.
 * The JSON forms of the detector's records and the notification payloads are built here too.
 */
#include "services/mic_monitor_service.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "base/runtime.h"
#include "platform/process_lister.h"
#include "platform/record_stream_store.h"
#include "services/mic_monitor/pulse_mic_detector.h"
#include "utils/unicode_text.h"

namespace app_lib {
namespace {

namespace log = base::log;
using nlohmann::json;
using utils::escape_control;
constexpr const char* kTarget = kMicMonitorServiceTarget;

// Log lines need the escaped form, since process names come from other programs; payloads carry
// the names unchanged.
std::string join_names(const std::vector<ProcessInfo>& list, bool escaped) {
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += escaped ? escape_control(p.name) : p.name;
  }
  return out;
}

}  // namespace

// --- JSON forms ---------------------------------------------------------------------------

json to_json(const ProcessInfo& info) {
  json out = json::object();
  out["pid"] = info.pid;
  out["name"] = info.name;
  out["executable_path"] = info.executable_path ? json(*info.executable_path) : json(nullptr);
  return out;
}

base::Result<json, std::string> time_to_json(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return base::Err(std::string("SystemTime must be later than UNIX_EPOCH"));
  // The nanoseconds are what remains after the whole seconds: 1500 ms after the epoch gives 1 and
  // 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return json{{"secs_since_epoch", secs.count()}, {"nanos_since_epoch", nanos.count()}};
}

// If either time cannot be written, the whole status fails with that error; no partial object is
// returned.
base::Result<json, std::string> to_json(const MicUsageStatus& status) {
  auto detected = time_to_json(status.detected_at);
  if (!detected.ok()) return base::Err(std::move(detected).error());
  auto checked = time_to_json(status.last_checked);
  if (!checked.ok()) return base::Err(std::move(checked).error());
  json processes = json::array();
  for (const auto& p : status.using_processes) processes.push_back(to_json(p));
  json out = json::object();
  out["is_in_use"] = status.is_in_use;
  out["using_processes"] = std::move(processes);
  out["detected_at"] = std::move(detected).value();
  out["last_checked"] = std::move(checked).value();
  return out;
}

// --- the platform detector ----------------------------------------------------------------

base::Result<std::unique_ptr<MicDetector>, AppError> create_platform_detector() {
  log::info(kTarget, "🎤 [PLATFORM DETECTOR] Creating PulseAudio record-stream microphone detector");
  // The processes a pass matches are the owners of the record streams, named like their keys:
  // looking at every process of the machine would cost a /proc scan per pass and find nothing
  // more, since only a stream's owner can make its key active.
  auto store = platform::default_record_stream_store();
  // Detector and lister are built on the same store, so the processes offered for matching come
  // from the streams that also supply the keys.
  return std::unique_ptr<MicDetector>(std::make_unique<PulseMicDetector>(
      store, std::make_unique<platform::StreamOwnerLister>(store), base::system_clock()));
}

// --- the loop's pieces ----------------------------------------------------------------------

std::vector<ProcessInfo> mic_monitor_step(Guarded<TrackedProcesses>& tracked,
                                          const std::vector<ProcessInfo>& list) {
  // Tracking goes by pid. With 10 and 11 tracked and a list of 11 and 12, only 12 is returned as
  // new and 11 and 12 stay tracked. A pid that occurs twice in the list is new only once, and the
  // record first stored for a pid is kept while it stays in use.
  base::MutexLock lock(tracked.mutex);
  std::vector<ProcessInfo> fresh;
  std::set<std::uint32_t> pids;
  for (const auto& p : list) {
    pids.insert(p.pid);
    if (tracked.value.count(p.pid)) continue;
    tracked.value.emplace(p.pid, p);
    fresh.push_back(p);
    log::info(kTarget, "New process using microphone: {} (PID: {})", escape_control(p.name), p.pid);
  }
  // Forgetting processes that left the list makes them count as new when they come back.
  std::erase_if(tracked.value, [&](const auto& entry) { return pids.count(entry.first) == 0; });
  return fresh;
}

json mic_notification_payload(const MicUsageStatus& status) {
  const auto& list = status.using_processes;
  const std::string all = join_names(list, false);
  std::string subtitle;
  // Up to three names are written out; four become "A, B and 2 more". The longer form reads the
  // first two entries, which the size test guarantees.
  if (list.size() < 4) {
    subtitle = all;
  } else {
    subtitle = fmt::format("{} and {} more", list[0].name + ", " + list[1].name, list.size() - 2);
  }
  // Only the first process decides between the huddle and the meeting title, whatever case its
  // name is in.
  const bool huddle =
      !list.empty() && utils::to_lower_full(list[0].name).find("slack") != std::string::npos;
  json processes = json::array();
  for (const auto& p : list) processes.push_back(to_json(p));
  json payload = json::object();
  payload["titleKey"] =
      huddle ? "mic_notification_huddle_detected" : "mic_notification_meeting_detected";
  payload["subtitle"] = subtitle;
  payload["appName"] = all;
  payload["processes"] = std::move(processes);
  return payload;
}

json meeting_end_notification_payload(bool was_recording_during_session) {
  return json{{"titleKey", "mic_notification_meeting_ended"},
              {"subtitleKey", "mic_notification_finalize_notes"},
              {"appNameKey", "mic_notification_meeting_completed"},
              {"wasRecordingDuringSession", was_recording_during_session}};
}

// --- the loop -------------------------------------------------------------------------------

MonitorLoop::MonitorLoop(std::unique_ptr<MicDetector> detector, MonitorShared shared,
                         MonitorLoopHooks hooks)
    : detector_(std::move(detector)), shared_(std::move(shared)), hooks_(std::move(hooks)) {}

// Returns false only when monitoring has been switched off. A detector error is logged and the
// loop goes on, with the status, the session and the release count left as they were.
bool MonitorLoop::pass() {
  if (!shared_.is_monitoring->load()) {
    log::info(kTarget, "Microphone monitoring stopped");
    return false;
  }
  // Failed checks are counted as well, so the periodic line follows the number of passes and not
  // the number of results.
  ++check_count_;
  auto checked = detector_->check_microphone_usage();
  if (!checked.ok()) {
    log::error(kTarget, "Failed to check microphone usage: {}", checked.error().to_string());
    return true;
  }
  const MicUsageStatus status = std::move(checked).value();
  const std::size_t count = status.using_processes.size();
  if (check_count_ % kPeriodicCheckLogEvery == 0) {
    log::info(kTarget, "🔍 [MIC MONITORING] Periodic check #{}: is_in_use={}, processes={}",
              check_count_, status.is_in_use, count);
  } else {
    log::debug(kTarget, "🔍 [MIC CHECK] Detector returned: is_in_use={}, processes={}",
               status.is_in_use, count);
  }

  bool raw_changed = false;
  std::vector<ProcessInfo> fresh;
  std::size_t previous_count = 0;
  {
    // The tracked-process lock is taken inside the status lock. Code that needs both must take
    // them in this order, or the two threads can deadlock.
    base::MutexLock lock(shared_.status->mutex);
    const bool previous_in_use = shared_.status->value.is_in_use;
    previous_count = shared_.status->value.using_processes.size();
    fresh = mic_monitor_step(*shared_.tracked_processes, status.using_processes);
    raw_changed = status.is_in_use != previous_in_use;
    if (raw_changed) {
      log::info(kTarget, "🔄 [STATE CHANGE] Microphone state: {} → {} (processes: {} → {})",
                previous_in_use, status.is_in_use, previous_count, count);
    }
    shared_.status->value = status;
  }

  // Sent after the locks are released, so a receiver may ask for the status snapshot. A process
  // that leaves while others still use the microphone causes no event, because neither condition
  // holds.
  if (raw_changed || !fresh.empty()) {
    auto payload = to_json(status);
    auto sent = payload.ok() ? hooks_.emit("mic-usage-changed", payload.value())
                             : base::Status<std::string>(base::Err(payload.error()));
    if (!sent.ok()) log::error(kTarget, "Failed to emit mic usage event: {}", sent.error());
  }

  // A session starts on the first in-use pass but ends only after kReleaseConfirmPolls idle passes
  // in a row. With a limit of 3, two idle passes followed by an in-use one reset the count, and
  // the session continues without a transition.
  bool transition = false;
  if (status.is_in_use) {
    if (pending_release_polls_ != 0) {
      log::info(kTarget,
                "🔄 [DEBOUNCE] Pending release cancelled — mic reacquired (likely device switch)");
      pending_release_polls_ = 0;
    }
    if (!session_active_) {
      session_active_ = true;
      transition = true;
    }
  } else if (session_active_) {
    ++pending_release_polls_;
    if (pending_release_polls_ >= kReleaseConfirmPolls) {
      session_active_ = false;
      pending_release_polls_ = 0;
      transition = true;
    } else {
      log::info(kTarget, "🔄 [DEBOUNCE] Mic appears released (poll {}/{}), waiting for confirmation",
                pending_release_polls_, kReleaseConfirmPolls);
    }
  }

  if (status.is_in_use) {
    // Every in-use pass says who uses the microphone, at info when that changed.
    const log::Level detected_level =
        raw_changed || transition || !fresh.empty() || count != previous_count ? log::Level::info
                                                                               : log::Level::debug;
    if (log::enabled(detected_level)) {
      log::log(detected_level, kTarget,
               "🎤 MICROPHONE DETECTED: {} processes using microphone: [{}]", count,
               join_names(status.using_processes, true));
    }
    // The flag is only ever raised here, so recording for part of a session is enough. It stays
    // set until the session ends or monitoring stops.
    if (hooks_.is_recording && hooks_.is_recording())
      shared_.was_recording_during_session->store(true);
    // Checked on every in-use pass, not just at the start of a session. The task is taken out
    // under the lock and aborted after it, so abort does not run with the mutex held.
    std::shared_ptr<AutoPauseTask> pending;
    {
      base::MutexLock lock(shared_.auto_pause_task->mutex);
      pending = std::move(shared_.auto_pause_task->value);
      shared_.auto_pause_task->value.reset();
    }
    if (pending) {
      log::info(kTarget, "🚫 [AUTO-PAUSE] Meeting in progress — cancelling pending auto-pause");
      pending->abort();
    }
    // The transition test limits the notification to the start of a session, so applications that
    // join later do not cause another. The flag is set only once the event was sent.
    if (transition && session_active_ && !shared_.notification_shown->load()) {
      log::info(kTarget, "🔔 [MIC STARTED] Microphone usage started, showing notification");
      auto sent = hooks_.emit("show-mic-notification", mic_notification_payload(status));
      if (sent.ok()) {
        shared_.notification_shown->store(true);
        log::info(kTarget, "✅ Emitted mic notification event to main thread");
      } else {
        log::error(kTarget, "❌ Failed to emit mic notification event: {}", sent.error());
      }
    } else if (raw_changed) {
      log::info(kTarget,
                "🔕 [MIC ONGOING] Microphone already in use, not showing notification for new apps");
    }
  } else if (transition) {
    // Read before the reset at the end of this branch, since both the payload and the auto-pause
    // decision depend on it.
    const bool was_recording = shared_.was_recording_during_session->load();
    log::info(
        kTarget,
        "🔇 [MIC RELEASED] Microphone usage stopped (debounced, was_recording_during_session={})",
        was_recording);
    auto sent = hooks_.emit("show-meeting-end-notification",
                            meeting_end_notification_payload(was_recording));
    if (sent.ok()) {
      log::info(kTarget, "✅ Emitted meeting end notification event to main thread");
    } else {
      log::error(kTarget, "❌ Failed to emit meeting end notification event: {}", sent.error());
    }
    // Automatic pause is armed only if something was recorded during the session. The new task
    // replaces the stored one under the lock, and a task left from before is aborted so that two
    // cannot be pending.
    if (was_recording) {
      std::shared_ptr<AutoPauseTask> previous;
      std::shared_ptr<AutoPauseTask> armed;
      if (hooks_.arm_auto_pause) {
        armed = hooks_.arm_auto_pause();
      } else {
        log::warn(kTarget, "⚠️ [AUTO-PAUSE] Automatic pause is not available in this build");
      }
      {
        base::MutexLock lock(shared_.auto_pause_task->mutex);
        previous = std::move(shared_.auto_pause_task->value);
        shared_.auto_pause_task->value = std::move(armed);
      }
      if (previous) previous->abort();
    }
    // Clears the way for the next session's notification, even when the end event could not be
    // sent.
    shared_.notification_shown->store(false);
    shared_.was_recording_during_session->store(false);
  }
  log::debug(kTarget, "Mic usage check: {} processes using microphone", count);
  return true;
}

// The lane is held for the loop's whole life, so loops that share it run one after the other. The
// stop token only reaches the sleep; the loop itself ends when a pass finds is_monitoring cleared.
// A stop request without clearing that flag would not end it.
void run_monitor_loop(
    MonitorLoop loop, std::stop_token stop, std::mutex& lane,
    const std::function<bool(std::stop_token, std::chrono::steady_clock::duration)>& sleep,
    std::chrono::steady_clock::duration interval) {
  // The loop of a service that this one replaced may still finish its last pass.
  std::lock_guard in_lane(lane);
  log::info(kTarget, "🔄 [MIC MONITORING] Background monitoring task started");
  while (loop.pass()) sleep(stop, interval);
}

// --- the service ----------------------------------------------------------------------------

MicMonitorEnvironment MicMonitorEnvironment::resolved(const shell::AppHandle& /*app*/) const {
  // Works on a copy and fills only the gaps, so hooks given by the caller are kept. arm_auto_pause
  // has no default and may stay empty, which the loop tests for.
  MicMonitorEnvironment env = *this;
  if (!env.emit) {
    env.emit = [](const shell::AppHandle& a, const std::string& event,
                  const json& payload) -> base::Status<std::string> {
      auto sent = a.emit(event, payload);
      if (!sent.ok()) return base::Err(sent.error().to_string());
      return base::ok();
    };
  }
  if (!env.is_recording) env.is_recording = [](const shell::AppHandle&) { return false; };
  if (!env.create_detector) env.create_detector = &create_platform_detector;
  if (!env.sleep)
    env.sleep = [](std::stop_token t, std::chrono::steady_clock::duration d) {
      return base::sleep_for(t, d);
    };
  if (!env.clock) env.clock = base::system_clock();
  // A mutex made here belongs to this environment and its copies; services exclude each other only
  // if they were given the same lane.
  if (!env.loop_lane) env.loop_lane = std::make_shared<std::mutex>();
  return env;
}

MicMonitorService::MicMonitorService(shell::AppHandle app, std::unique_ptr<MicDetector> detector,
                                     MicMonitorEnvironment env)
    : app_handle_(app), env_(env.resolved(app)) {
  // Gives readers a valid idle status before the first pass has run.
  shared_.status->value = MicUsageStatus::empty(env_.clock->system_now());
  // The service reads only the name of this detector. The loop gets a second one, because a
  // detector serves one caller at a time.
  detector_.value = std::move(detector);
}

// The flag has to be cleared before the join, which would otherwise wait for a loop that never
// ends. The join can still last as long as a pass that is under way.
MicMonitorService::~MicMonitorService() {
  shared_.is_monitoring->store(false);
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

base::Status<AppError> MicMonitorService::start() {
  std::string name;
  {
    base::MutexLock lock(detector_.mutex);
    name = detector_.value ? std::string(detector_.value->name()) : std::string();
  }
  log::info(kTarget,
            "✅ [MIC MONITORING] Starting full microphone usage monitoring with detector: {}", name);
  // Set before the thread exists, because a first pass that found it false would end the loop at
  // once. If no detector can be created, it is cleared again and no thread is started.
  shared_.is_monitoring->store(true);
  auto second = env_.create_detector();
  if (!second.ok()) {
    shared_.is_monitoring->store(false);
    log::error(kTarget, "Failed to create detector for background task: {}",
               second.error().to_string());
    return base::Err(std::move(second).error());
  }
  MonitorLoopHooks hooks;
  // The hooks capture copies of the handle and the environment, so the thread's calls do not go
  // through the service object.
  auto app = app_handle_;
  auto env = env_;
  hooks.emit = [app, env](const std::string& event, const json& payload) {
    return env.emit(app, event, payload);
  };
  hooks.is_recording = [app, env] { return env.is_recording(app); };
  // Left empty when the environment has no such function, so the loop logs a warning instead of
  // calling an empty function.
  if (env.arm_auto_pause) hooks.arm_auto_pause = [app, env] { return env.arm_auto_pause(app); };
  MonitorLoop loop(std::move(second).value(), shared_, std::move(hooks));
  auto lane = env_.loop_lane;
  auto sleep = env_.sleep;
  loop_ = std::jthread([loop = std::move(loop), lane, sleep](std::stop_token stop) mutable {
    base::set_thread_name("mic-monitor");
    run_monitor_loop(std::move(loop), stop, *lane, sleep);
  });
  return base::ok();
}

// Returns whether monitoring was on. It does not wait for the thread: a pass under way still
// finishes, and the join is left to the destructor. Later passes see the cleared flag and return
// before they could send a meeting-end event.
bool MicMonitorService::stop_quietly() {
  if (!shared_.is_monitoring->load()) return false;
  shared_.is_monitoring->store(false);
  shared_.notification_shown->store(false);
  shared_.was_recording_during_session->store(false);
  loop_.request_stop();
  return true;
}

void MicMonitorService::stop() {
  if (!shared_.is_monitoring->load()) {
    log::warn(kTarget, "Microphone monitoring is not running");
    return;
  }
  log::info(kTarget, "Stopping microphone usage monitoring");
  stop_quietly();
}

// Returns a copy made under the lock, so the caller can keep it while the loop writes the next
// status.
MicUsageStatus MicMonitorService::mic_status_snapshot() const {
  base::MutexLock lock(shared_.status->mutex);
  return shared_.status->value;
}

}  // namespace app_lib
