// The notification window service: the native side of the small "notification" window that
// shows the program's own notifications (a meeting detected or ended, an auto-pause reminder,
// a silence warning). Before every show it places the window at the top right of the primary
// monitor, hands the page the content through one of four "-native" events and shows the
// window; an ordinary notification waits up to 2 seconds for the page to report that its
// listeners are up.
//
// Built once by the set-up and held in the application's managed state (as
// NotificationWindowService; `notification_service::of(app)`); the little state it needs (the
// page's ready flag, the one-time window set-up) is its own.
//
// Ready flag: false at start; set by `mark_react_ready`; cleared when the page of
// "notification" loads a new document (`on_page_loaded`, a reload included), so no
// notification is shown straight away over a page that cannot display it. The one-time
// initialisation does not clear it: a ready signal that arrived first stays.
//
// Thread-safety: every operation may be called from any thread. Window operations are carried
// out on the UI thread by the shell (at once there, otherwise awaited), so a caller must hold
// no lock that UI-thread code may take. The one-time set-up is posted to the UI thread (run at
// once when the first caller is on it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace app_lib {

namespace notification_service {

inline constexpr const char* kTarget = "app_lib::services::notification_service::windows";
inline constexpr double kRightMargin = 0.0;
inline constexpr double kTopMargin = 50.0;
inline constexpr int kReadyAttempts = 20;
inline constexpr int kReadyPollMillis = 100;

inline constexpr const char* kShowNotificationEvent = "show-notification-native";
inline constexpr const char* kMeetingEndEvent = "show-meeting-end-notification-native";
inline constexpr const char* kAutoPauseEvent = "show-auto-pause-reminder-native";
inline constexpr const char* kSilenceWarningEvent = "show-silence-warning-native";

// Where the window goes, in logical pixels of the primary monitor.
struct NotificationPlacement {
  double scale = 1;                       // the primary monitor's scale factor used
  double mx = 0, my = 0, mw = 0, mh = 0;  // the whole monitor
  double ww = 0, wh = 0;                  // the window's outer size
  double x = 0, y = 0;                    // the top-left corner to set
  bool in_bounds = false;                 // x >= MX - WW, y >= MY, x <= MX + MW, y <= MY + MH
};
// Pure: the window's right edge `right` from the monitor's right edge, its top `top` below the
// monitor's top. A scale factor that is not a positive finite number counts as 1.
NotificationPlacement notification_placement(const shell::Monitor& primary,
                                             shell::PhysicalSize window_size, double right,
                                             double top);

// Read-back tolerance: more than 5 logical pixels off on either axis is a mismatch.
bool is_position_mismatch(double expected_x, double expected_y, double actual_x, double actual_y);

// One of the four kinds of notification: its log lines and its event.
struct Kind;

}  // namespace notification_service

class NotificationWindowService {
 public:
  virtual ~NotificationWindowService() = default;

  // Makes sure the one-time window set-up has run (or been posted). Never fails.
  virtual base::Status<std::string> init(const shell::AppHandle& app) = 0;
  // An ordinary notification: at once when the page is ready, otherwise a detached task waits
  // up to 2 s for it (and shows anyway) while this answers success.
  virtual base::Status<std::string> show_notification(const shell::AppHandle& app,
                                                      std::string title, std::string app_name) = 0;
  // The three other kinds show at once, without waiting for the page.
  virtual base::Status<std::string> show_meeting_end_notification(const shell::AppHandle& app,
                                                                  std::string title,
                                                                  std::string app_name) = 0;
  virtual base::Status<std::string> show_auto_pause_reminder(const shell::AppHandle& app) = 0;
  virtual base::Status<std::string> show_silence_warning(const shell::AppHandle& app) = 0;
  // Errors: "Notification window not found", "Failed to hide window: {}".
  virtual base::Status<std::string> hide(const shell::AppHandle& app) = 0;
  // Places the window; errors as listed in position_notification_window.
  virtual base::Status<std::string> position_window(const shell::AppHandle& app, double right,
                                                    double top) = 0;
  // The "Meeting detected" card (its key "mic_notification_meeting_detected") for "Chrome, Zoom",
  // through the same ready wait as show_notification.
  virtual base::Status<std::string> test_notification(const shell::AppHandle& app) = 0;
  virtual base::Status<std::string> mark_react_ready() = 0;
  // The page of "notification" began showing a new document: its listeners are gone, so the
  // ready flag is cleared until it signals again. UI thread (the window-event handler).
  virtual void on_page_loaded() = 0;
  virtual bool is_react_ready() const = 0;
};

// This desktop's implementation. Made with std::make_shared: a notification that waits for the
// page keeps the service alive until it is shown.
class DesktopNotificationService final
    : public NotificationWindowService,
      public std::enable_shared_from_this<DesktopNotificationService> {
 public:
  base::Status<std::string> init(const shell::AppHandle& app) override;
  base::Status<std::string> show_notification(const shell::AppHandle& app, std::string title,
                                              std::string app_name) override;
  base::Status<std::string> show_meeting_end_notification(const shell::AppHandle& app,
                                                          std::string title,
                                                          std::string app_name) override;
  base::Status<std::string> show_auto_pause_reminder(const shell::AppHandle& app) override;
  base::Status<std::string> show_silence_warning(const shell::AppHandle& app) override;
  base::Status<std::string> hide(const shell::AppHandle& app) override;
  base::Status<std::string> position_window(const shell::AppHandle& app, double right,
                                            double top) override;
  base::Status<std::string> test_notification(const shell::AppHandle& app) override;
  base::Status<std::string> mark_react_ready() override;
  void on_page_loaded() override;
  bool is_react_ready() const override;

 private:
  using Kind = notification_service::Kind;
  void init_window(const shell::AppHandle& app);
  base::Status<std::string> present(const shell::AppHandle& app, const Kind& kind,
                                    const std::string& title, const nlohmann::json& payload);
  base::Status<std::string> present_notification(const shell::AppHandle& app,
                                                 const std::string& title,
                                                 const std::string& app_name);
  void show_when_ready(const shell::AppHandle& app, const std::string& title,
                       const std::string& app_name);

  std::atomic<bool> react_ready_{false};
  // The one-time initialisation: not run, running (later callers wait), done. Done is final
  // for this service, also when posting the set-up failed.
  enum class InitState { not_run, running, done };
  std::mutex init_mutex_;
  std::condition_variable init_done_;
  InitState init_state_ = InitState::not_run;  // guarded by init_mutex_
};

namespace notification_service {

// The application's service (none before the set-up built it).
std::shared_ptr<NotificationWindowService> of(const shell::AppHandle& app);

// Entry points for the rest of the program, through the application's service; error "Notification
// window service not available" without one.
base::Status<std::string> show_native_notification(shell::AppHandle app, std::string title,
                                                   std::string app_name);
base::Status<std::string> show_native_meeting_end_notification(shell::AppHandle app,
                                                               std::string title,
                                                               std::string app_name);

}  // namespace notification_service

}  // namespace app_lib
