// The monitoring commands (start_mic_monitoring, stop_mic_monitoring, is_mic_monitoring_active,
// get_mic_usage_status, get_mic_monitoring_enabled, trigger_manual_mic_detection) and the two
// operations on the monitor slot AppState::mic_monitor that the sign-in commands use as well.
//
// The slot holds at most one MicMonitorService. Start and stop serialise on its write lock;
// the readers take its read lock for one flag load or one status copy. The preference
// `mic_monitoring_enabled` of "settings.json" is stored true by a start and false by the stop
// command; a failed save is logged as a warning and changes no answer.
//
// Logs under "app_lib::commands::mic_monitoring_commands".
// Thread-safety: every body runs as a task and may overlap any other.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "commands/auth.h"
#include "commands/command_result.h"
#include "container.h"
#include "key_value_store.h"
#include "services/mic_monitor_service.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

inline constexpr const char* kMicMonitoringCommandsTarget =
    "app_lib::commands::mic_monitoring_commands";

struct MonitoringHooks {
  // What the monitor reaches outside itself (emits, recording state, automatic pause...).
  MicMonitorEnvironment environment;
  // Opens "settings.json". Default: the store plug-in's settings store.
  std::function<StoreOpener(const shell::AppHandle&)> settings_store;
};

// Starts the monitor unless a running one is installed, then stores the preference true.
// Error: "Failed to initialize microphone detection: {}" or "Failed to start monitoring: {}".
base::Status<std::string> start_mic_monitoring(const shell::AppHandle& app, Container& c,
                                               const MonitoringHooks& hooks = {});
// Takes the service out of the slot and stops it; keeps the preference; never fails.
void stop_mic_monitoring_service(Container& c);

// The bodies, callable without the dispatcher.
CommandResult is_mic_monitoring_active(Container& c);
CommandResult get_mic_usage_status(Container& c, const base::Clock& clock);
CommandResult stop_mic_monitoring(const shell::AppHandle& app, Container& c,
                                  const MonitoringHooks& hooks);
CommandResult start_mic_monitoring_command(const shell::AppHandle& app, Container& c,
                                           const MonitoringHooks& hooks);
CommandResult get_mic_monitoring_enabled(const shell::AppHandle& app, const MonitoringHooks& hooks);
CommandResult trigger_manual_mic_detection(const MonitoringHooks& hooks);

// Registers the six bodies; answers the monitor, over the same hooks, for the sign-in commands.
std::shared_ptr<MicMonitorControl> register_monitoring_commands(Dispatcher& dispatcher,
                                                                MonitoringHooks hooks = {});

}  // namespace app_lib
