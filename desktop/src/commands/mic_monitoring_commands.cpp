/*
 * Starts, stops and queries the microphone monitor, and keeps the user's preference for it in the
 * settings store. The running service lives in one lock-guarded slot of the application state: a
 * start fills it, a stop empties it, and the status queries only read it. The slot and the stored
 * preference are separate and can differ, because the stop used by the sign-in commands leaves the
 * preference alone. The hooks replace the store, the detector, the clock and other surroundings;
 * whatever they leave empty gets a default.
 */
#include "commands/mic_monitoring_commands.h"

#include "base/log.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"
#include "commands/settings.h"
#include "services/app_state.h"

namespace app_lib {
namespace {

namespace log = base::log;
constexpr const char* kTarget = kMicMonitoringCommandsTarget;

StoreOpener opener(const shell::AppHandle& app, const MonitoringHooks& hooks) {
  return hooks.settings_store ? hooks.settings_store(app) : settings_store(app);
}

// Stores the preference. A store that cannot be opened is skipped silently; a failed save is
// logged as a warning. `saved_line` is written after a successful save.
void store_preference(const StoreOpener& open, bool enabled, const char* saved_line) {
  // Opened anew for each change. Callers get no result back, so a start or stop succeeds even when
  // the preference could not be kept.
  auto store = open();
  if (!store.ok()) return;
  store.value()->set(settings::kMicMonitoringEnabled, enabled);
  auto saved = store.value()->save();
  if (!saved.ok()) {
    log::warn(kTarget, "Failed to save mic monitoring setting: {}", saved.error());
    return;
  }
  // A null saved_line means a silent save, as when a start finds the monitor already running.
  if (saved_line) log::info(kTarget, "{}", saved_line);
}

}  // namespace

base::Status<std::string> start_mic_monitoring(const shell::AppHandle& app, Container& c,
                                               const MonitoringHooks& hooks) {
  log::info(kTarget, "Starting microphone monitoring...");
  const StoreOpener open = opener(app, hooks);
  {
    // The write lock is held from this check until the new service is installed, so two
    // overlapping starts cannot both create one: the second waits and then finds the first one's
    // service.
    auto slot = c.app_state->mic_monitor->write();
    // A service that is present but no longer monitoring does not count as active; the start goes
    // on and replaces it.
    if (*slot && (*slot)->is_monitoring()) {
      log::info(kTarget, "Microphone monitoring is already active");
      // Stored even though nothing is started, because the monitor may be running while the
      // preference is false or absent.
      store_preference(open, true, nullptr);
      return base::ok();
    }
    // A copy, because the hooks are const and shared by all calls; the defaults filled in below
    // belong to this start only.
    MicMonitorEnvironment env = hooks.environment;
    if (!env.loop_lane) env.loop_lane = c.app_state->mic_monitor_loop_lane;
    if (!env.is_recording) {
      // Captures its own copy of the recording_state handle rather than the container reference,
      // since the service keeps this callback after the call has returned. The flag is read under
      // its lock on each call, so the monitor sees the current state.
      env.is_recording = [recording = c.app_state->recording_state](const shell::AppHandle&) {
        return recording->read()->is_recording;
      };
    }
    // Runs after the two defaults above, which need the container. create_detector is called
    // unchecked on the next line, so the resolved environment must have it set.
    env = env.resolved(app);
    auto detector = env.create_detector();
    if (!detector.ok()) {
      log::error(kTarget, "Failed to create mic detector: {}", detector.error().to_string());
      return base::Err("Failed to initialize microphone detection: " +
                       detector.error().to_string());
    }
    log::info(kTarget,
              "🎤 [MIC MONITORING] Platform supports microphone monitoring - using full detector");
    auto service = std::make_shared<MicMonitorService>(app, std::move(detector).value(), env);
    // The service is installed only after it has started. On failure it is dropped, the slot keeps
    // what it held, and the preference is not changed.
    if (auto started = service->start(); !started.ok()) {
      log::error(kTarget, "Failed to start microphone monitoring: {}", started.error().to_string());
      return base::Err("Failed to start monitoring: " + started.error().to_string());
    }
    *slot = std::move(service);
  }
  // The slot's lock has been released by now, so the status queries do not wait for the save.
  store_preference(open, true, "Mic monitoring setting saved: enabled");
  log::info(kTarget, "Microphone monitoring started successfully");
  return base::ok();
}

void stop_mic_monitoring_service(Container& c) {
  log::info(kTarget, "Stopping microphone monitoring service...");
  std::shared_ptr<MicMonitorService> service;
  {
    auto slot = c.app_state->mic_monitor->write();
    // Only the hand-over happens under the lock. Other callers see an empty slot at once, and the
    // stop below, which may wait for the loop, does not block them.
    service = std::move(*slot);
    slot->reset();
  }
  if (!service) {
    log::info(kTarget, "Microphone monitoring was not active");
  } else {
    service->stop();
    service.reset();  // the last holder joins the loop, which has been woken
  }
  log::info(kTarget, "Microphone monitoring service stopped");
}

CommandResult is_mic_monitoring_active(Container& c) {
  auto slot = c.app_state->mic_monitor->read();
  // An empty slot and a service that has stopped monitoring both answer false.
  return nlohmann::json(*slot && (*slot)->is_monitoring());
}

CommandResult get_mic_usage_status(Container& c, const base::Clock& clock) {
  MicUsageStatus status;
  {
    auto slot = c.app_state->mic_monitor->read();
    // The clock is used only for an empty slot, to stamp the empty status. The status is copied
    // out so that the JSON conversion runs without the lock.
    status = *slot ? (*slot)->mic_status_snapshot() : MicUsageStatus::empty(clock.system_now());
  }
  auto json = to_json(status);
  if (!json.ok()) return base::Err(std::move(json).error());
  return std::move(json).value();
}

CommandResult stop_mic_monitoring(const shell::AppHandle& app, Container& c,
                                  const MonitoringHooks& hooks) {
  log::info(kTarget, "Stopping microphone monitoring and saving disabled preference...");
  // Stopping comes first and cannot fail, so the monitor is off even if the preference cannot be
  // saved.
  stop_mic_monitoring_service(c);
  store_preference(opener(app, hooks), false, "Mic monitoring setting saved: disabled");
  log::info(kTarget, "Microphone monitoring stopped and preference saved");
  return unit();
}

CommandResult start_mic_monitoring_command(const shell::AppHandle& app, Container& c,
                                           const MonitoringHooks& hooks) {
  auto started = start_mic_monitoring(app, c, hooks);
  if (!started.ok()) return base::Err(std::move(started).error());
  return unit();
}

CommandResult get_mic_monitoring_enabled(const shell::AppHandle& app,
                                         const MonitoringHooks& hooks) {
  // Answers the stored preference, not whether the monitor runs; is_mic_monitoring_active tells
  // that.
  return nlohmann::json(settings::read_mic_monitoring_enabled(opener(app, hooks)));
}

CommandResult trigger_manual_mic_detection(const MonitoringHooks& hooks) {
  log::info(kTarget, "Manual microphone detection triggered");
  // Uses a detector of its own for a single check, so it works with or without a running monitor
  // and touches neither the slot nor the preference. The hooks are not resolved here, hence the
  // explicit fallback.
  auto detector = hooks.environment.create_detector ? hooks.environment.create_detector()
                                                    : create_platform_detector();
  if (!detector.ok()) {
    log::error(kTarget, "Failed to create mic detector: {}", detector.error().to_string());
    return base::Err("Failed to create detector: " + detector.error().to_string());
  }
  auto status = detector.value()->check_microphone_usage();
  if (!status.ok()) {
    log::error(kTarget, "Manual mic detection failed: {}", status.error().to_string());
    return base::Err("Detection failed: " + status.error().to_string());
  }
  log::info(kTarget, "Manual detection completed - Found {} processes using microphone",
            status.value().using_processes.size());
  auto json = to_json(status.value());
  if (!json.ok()) return base::Err(std::move(json).error());
  return std::move(json).value();
}

namespace {

// The monitor for the sign-in commands: the monitoring commands' own start and stop.
class CommandsMonitor final : public MicMonitorControl {
 public:
  explicit CommandsMonitor(std::shared_ptr<const MonitoringHooks> hooks)
      : hooks_(std::move(hooks)) {}
  base::Status<std::string> start(const shell::AppHandle& app, Container& c) override {
    return start_mic_monitoring(app, c, *hooks_);
  }
  // Uses the stop that keeps the preference, not stop_mic_monitoring, which would store false. The
  // start above does store true.
  void stop(Container& c) override { stop_mic_monitoring_service(c); }

 private:
  const std::shared_ptr<const MonitoringHooks> hooks_;
};

}  // namespace

std::shared_ptr<MicMonitorControl> register_monitoring_commands(Dispatcher& dispatcher,
                                                                MonitoringHooks hooks) {
  // One immutable copy of the hooks is shared by the handlers and the returned monitor, and lives
  // as long as the last of them.
  auto h = std::make_shared<const MonitoringHooks>(std::move(hooks));
  dispatcher.add("start_mic_monitoring", [h](const CommandCall& call) {
    return start_mic_monitoring_command(call.app, *call.container, *h);
  });
  dispatcher.add("stop_mic_monitoring", [h](const CommandCall& call) {
    return stop_mic_monitoring(call.app, *call.container, *h);
  });
  dispatcher.add("is_mic_monitoring_active",
                 [](const CommandCall& call) { return is_mic_monitoring_active(*call.container); });
  dispatcher.add("get_mic_usage_status", [h](const CommandCall& call) {
    auto clock = h->environment.clock ? h->environment.clock : base::system_clock();
    return get_mic_usage_status(*call.container, *clock);
  });
  dispatcher.add("get_mic_monitoring_enabled",
                 [h](const CommandCall& call) { return get_mic_monitoring_enabled(call.app, *h); });
  dispatcher.add("trigger_manual_mic_detection",
                 [h](const CommandCall&) { return trigger_manual_mic_detection(*h); });
  return std::make_shared<CommandsMonitor>(h);
}

}  // namespace app_lib
