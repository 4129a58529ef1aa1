/*
 * Shows notification cards in one shared window at the top right of the primary monitor. Every
 * kind of card ends in present(), which sets the window up once, positions it, emits the event
 * carrying the content and then shows the window. Ordinary notifications first check react_ready_:
 * until the page has signalled, show_notification() hands the card to show_when_ready() on the
 * blocking pool, which polls for a limited time and then presents it regardless.
 * mark_react_ready() sets that flag and on_page_loaded() clears it. The set-up state is guarded by
 * a mutex and a condition variable, since calls may come from several threads.
 */
#include "windows/notification_service.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app_config.h"
#include "base/log.h"
#include "base/runtime.h"
#include "windows/placement.h"

namespace app_lib {

namespace log = base::log;

namespace notification_service {
namespace {

using Status = base::Status<std::string>;

const std::string kWindow(config::kNotificationWindow);
constexpr const char* kNotAvailable = "Notification window service not available";

// Keeps the divisions in notification_placement() finite: a zero, negative, infinite or NaN scale
// becomes 1.0.
double usable_scale(double s) { return (std::isfinite(s) && s > 0) ? s : 1.0; }

// Returns nothing, as it may run as a posted task; a missing window or a refused always-on-top is
// only logged.
void setup_notification_window(const shell::AppHandle& app) {
  log::info(kTarget, "[NOTIFICATION WINDOWS] Running window setup on main thread...");
  auto window = app.window(kWindow);
  if (!window) {
    log::error(kTarget, "❌ [NOTIFICATION WINDOWS] Notification window not found");
    return;
  }
  log::info(kTarget, "[NOTIFICATION WINDOWS] Window found, configuring...");
  if (auto on_top = window->set_always_on_top(true); on_top.ok()) {
    log::info(kTarget, "✅ [NOTIFICATION WINDOWS] Always on top set successfully");
  } else {
    log::error(kTarget, "Failed to set always on top: {}", on_top.error().to_string());
  }
  log::info(kTarget, "✅ [NOTIFICATION WINDOWS] Window styling configured");
  log::info(kTarget, "✅ [NOTIFICATION WINDOWS] Window initialized successfully");
}

// On the UI thread the set-up runs directly, so it is complete on return. From another thread it
// is posted, and the caller goes on without waiting for it.
void run_initialisation(const shell::AppHandle& app) {
  log::info(kTarget, "[NOTIFICATION WINDOWS] Initializing notification window...");
  if (app.is_ui_thread()) {
    setup_notification_window(app);
    return;
  }
  if (!app.post([app] { setup_notification_window(app); })) {
    log::error(kTarget, "❌ [NOTIFICATION WINDOWS] Failed to dispatch to main thread: {}",
               shell::Error::ui_thread_gone().to_string());
  }
}

}  // namespace

// Describes how present() handles one kind of card: which event it emits and what it logs. It sits
// outside the unnamed namespace because the signature of a member function names it. When `titled`
// is set, first_line must hold one {} for the title.
struct Kind {
  const char* first_line;  // with the title when `titled`
  bool titled;
  const char* event;
  const char* last_line;
};

namespace {

constexpr Kind kOrdinary{"🔔 [NOTIFICATION WINDOWS] Showing notification internally: {}", true,
                         kShowNotificationEvent,
                         "✅ [NOTIFICATION WINDOWS] Notification shown successfully"};
constexpr Kind kMeetingEnd{
    "🔔 [MEETING END NOTIFICATION WINDOWS] Showing meeting end notification: {}", true,
    kMeetingEndEvent,
    "✅ [MEETING END NOTIFICATION WINDOWS] Meeting end notification shown successfully"};
constexpr Kind kAutoPause{
    "🔔 [AUTO-PAUSE REMINDER WINDOWS] Showing auto-pause reminder notification", false,
    kAutoPauseEvent,
    "✅ [AUTO-PAUSE REMINDER WINDOWS] Auto-pause reminder notification shown successfully"};
constexpr Kind kSilence{
    "🔔 [SILENCE WARNING WINDOWS] Showing silence warning notification", false, kSilenceWarningEvent,
    "✅ [SILENCE WARNING WINDOWS] Silence warning notification shown successfully"};

}  // namespace

// Works in logical pixels: the monitor and the window size, both physical, are divided by the
// monitor's scale, while `right` and `top` are already logical. For a 2880 x 1620 monitor at (0,
// 0) with scale 1.5, a 600 x 150 window and margins of 20 and 40, the monitor becomes 1920 x 1080,
// the window 400 x 100, and the corner (1500, 40).
NotificationPlacement notification_placement(const shell::Monitor& primary,
                                             shell::PhysicalSize window_size, double right,
                                             double top) {
  NotificationPlacement p;
  p.scale = usable_scale(primary.scale_factor);
  const double s = p.scale;
  p.mx = static_cast<double>(primary.position.x) / s;
  p.my = static_cast<double>(primary.position.y) / s;
  p.mw = static_cast<double>(primary.size.width) / s;
  p.mh = static_cast<double>(primary.size.height) / s;
  p.ww = static_cast<double>(window_size.width) / s;
  p.wh = static_cast<double>(window_size.height) / s;
  // Adding the origin keeps the card on its monitor when that does not start at 0: with mx =
  // -1920, mw = 1920, ww = 400 and right = 20, x is -420.
  p.x = (p.mw + p.mx) - p.ww - right;
  p.y = top + p.my;
  // A loose check on the top-left corner only, which may lie up to one window width left of the
  // monitor. On a 1920 wide monitor with a 400 wide window it accepts right margins from -400 to
  // 1920, and `top` from 0 to the monitor's height.
  p.in_bounds = p.x >= p.mx - p.ww && p.y >= p.my && p.x <= p.mx + p.mw && p.y <= p.my + p.mh;
  return p;
}

// Leaves room for rounding between physical and logical pixels. Each axis is judged alone, and
// exactly 5 still matches: 1500 against 1505 is fine, 1500 against 1506 is a mismatch.
bool is_position_mismatch(double expected_x, double expected_y, double actual_x, double actual_y) {
  return std::abs(actual_x - expected_x) > 5.0 || std::abs(actual_y - expected_y) > 5.0;
}

std::shared_ptr<NotificationWindowService> of(const shell::AppHandle& app) {
  return app.try_state<NotificationWindowService>();
}

// An ok result may mean only that the card was scheduled, since show_notification() can defer it.
Status show_native_notification(shell::AppHandle app, std::string title, std::string app_name) {
  auto service = of(app);
  if (!service) return base::Err(std::string(kNotAvailable));
  return service->show_notification(app, std::move(title), std::move(app_name));
}

Status show_native_meeting_end_notification(shell::AppHandle app, std::string title,
                                            std::string app_name) {
  auto service = of(app);
  if (!service) return base::Err(std::string(kNotAvailable));
  return service->show_meeting_end_notification(app, std::move(title), std::move(app_name));
}

}  // namespace notification_service

using namespace notification_service;

// Lets one caller do the set-up while others arriving meanwhile block until it has ended. The
// first sets `running` and releases the lock; a second one waits, wakes to find `done` and returns
// without repeating the work.
void DesktopNotificationService::init_window(const shell::AppHandle& app) {
  {
    std::unique_lock lock(init_mutex_);
    // The predicate is checked again after each wake-up, so a spurious one does not let a caller
    // through early.
    init_done_.wait(lock, [this] { return init_state_ != InitState::running; });
    if (init_state_ == InitState::done) return;
    init_state_ = InitState::running;
  }
  // Called without the mutex, so window calls never run under the lock; the `running` state alone
  // keeps other callers out.
  run_initialisation(app);
  {
    std::lock_guard lock(init_mutex_);
    init_state_ = InitState::done;
  }
  // Several callers may be waiting, and each of them has to wake up to see the new state.
  init_done_.notify_all();
}

// The order matters: a card that can't be positioned is neither emitted nor shown, and a failed
// emit returns before show(), so the window is not brought up without its content having been
// sent. It does not look at react_ready_; waiting for the page is up to the caller.
Status DesktopNotificationService::present(const shell::AppHandle& app, const Kind& kind,
                                           const std::string& title,
                                           const nlohmann::json& payload) {
  if (kind.titled) {
    // fmt checks format strings at compile time, so one chosen at run time has to be wrapped in
    // fmt::runtime. Untitled lines are passed as an argument instead and need no placeholder.
    log::info(kTarget, fmt::runtime(kind.first_line), title);
  } else {
    log::info(kTarget, "{}", kind.first_line);
  }
  init_window(app);
  if (auto placed = position_window(app, kRightMargin, kTopMargin); !placed.ok()) {
    return placed;
  }
  if (auto emitted = app.emit(kind.event, payload); !emitted.ok()) {
    return base::Err(emitted.error().to_string());
  }
  auto window = app.window(kWindow);
  if (!window) return base::Err(std::string("Notification window not found"));
  if (auto shown = window->show(); !shown.ok()) return base::Err(shown.error().to_string());
  log::info(kTarget, "{}", kind.last_line);
  return base::ok();
}

Status DesktopNotificationService::present_notification(const shell::AppHandle& app,
                                                        const std::string& title,
                                                        const std::string& app_name) {
  return present(app, kOrdinary, title, {{"title", title}, {"appName", app_name}});
}

// Blocks its thread while polling, so it belongs on the blocking pool. By then the original caller
// has already been given ok, which is why a failure here can only be logged.
void DesktopNotificationService::show_when_ready(const shell::AppHandle& app,
                                                 const std::string& title,
                                                 const std::string& app_name) {
  int n = 0;
  bool ready = false;
  while (true) {
    if (react_ready_.load()) {
      // `n` counts finished sleeps, so a page that is ready at the first check is logged as 1
      // attempt.
      log::info(kTarget,
                "🔔 [NOTIFICATION WINDOWS] React component ready after {} attempts, showing "
                "notification",
                n + 1);
      ready = true;
      break;
    }
    // A runtime that is shutting down ends the wait early; the show still goes out.
    base::sleep_for(app.runtime().stop_token(), std::chrono::milliseconds(kReadyPollMillis));
    // Bounds the wait: a page that never signals delays the card but does not suppress it.
    if (++n >= kReadyAttempts) break;
  }
  if (!ready) {
    log::info(kTarget,
              "🔔 [NOTIFICATION WINDOWS] React component still not ready after 2s, showing "
              "notification anyway");
  }
  if (auto shown = present_notification(app, title, app_name); !shown.ok()) {
    log::error(kTarget, "❌ [NOTIFICATION WINDOWS] Failed to show delayed notification: {}",
               shown.error());
  }
}

Status DesktopNotificationService::init(const shell::AppHandle& app) {
  init_window(app);
  return base::ok();
}

// When the page is ready the card is presented in this call and the status tells how that went.
// Otherwise ok means only that the delayed show was scheduled.
Status DesktopNotificationService::show_notification(const shell::AppHandle& app, std::string title,
                                                     std::string app_name) {
  log::info(kTarget, "🔔 [NOTIFICATION WINDOWS] Showing notification: {}", title);
  if (react_ready_.load()) {
    return present_notification(app, title, app_name);
  }
  log::info(kTarget,
            "🔔 [NOTIFICATION WINDOWS] React component not ready yet, scheduling notification "
            "with delay");
  // The wait sleeps, so it runs on the blocking pool rather than holding an async worker.
  app.runtime().spawn_blocking(
      [self = shared_from_this(), app, title = std::move(title), app_name = std::move(app_name)] {
        // `self` keeps the service alive until the wait is over. The handle and the strings are
        // captured by value because the caller's arguments may be gone by then; shared_from_this()
        // requires the service to be owned by a shared_ptr.
        self->show_when_ready(app, title, app_name);
      });
  return base::ok();
}

// Presents within the call, without the readiness wait of show_notification(), so the returned
// status covers positioning, emitting and showing.
Status DesktopNotificationService::show_meeting_end_notification(const shell::AppHandle& app,
                                                                 std::string title,
                                                                 std::string app_name) {
  return present(app, kMeetingEnd, title,
                 {{"title", title}, {"appName", app_name}, {"isMeetingEnd", true}});
}

Status DesktopNotificationService::show_auto_pause_reminder(const shell::AppHandle& app) {
  // The empty title is never logged, because kAutoPause is not `titled`; the same holds for the
  // silence warning.
  return present(app, kAutoPause, "", {{"isAutoPauseReminder", true}});
}

Status DesktopNotificationService::show_silence_warning(const shell::AppHandle& app) {
  return present(app, kSilence, "", {{"isSilenceWarning", true}});
}

Status DesktopNotificationService::hide(const shell::AppHandle& app) {
  log::info(kTarget, "🔔 [NOTIFICATION WINDOWS] Closing notification window");
  auto window = app.window(notification_service::kWindow);
  if (!window) {
    log::error(kTarget, "❌ [NOTIFICATION WINDOWS] Window not found");
    return base::Err(std::string("Notification window not found"));
  }
  if (auto hidden = window->hide(); !hidden.ok()) {
    log::error(kTarget, "❌ [NOTIFICATION WINDOWS] Failed to hide window: {}",
               hidden.error().to_string());
    return base::Err("Failed to hide window: " + hidden.error().to_string());
  }
  log::info(kTarget, "✅ [NOTIFICATION WINDOWS] Window hidden successfully");
  return base::ok();
}

// Computes the corner from the primary monitor and the window's outer size, then moves the window
// and reads the position back. Any failure up to the move is returned and stops present(); the
// read-back after it serves the log only.
Status DesktopNotificationService::position_window(const shell::AppHandle& app, double right,
                                                   double top) {
  log::info(kTarget, "🔔 [POSITIONING WINDOWS] Starting positioning function...");
  auto window = app.window(notification_service::kWindow);
  if (!window) {
    log::error(kTarget, "❌ [POSITIONING WINDOWS] Window not found");
    return base::Err(std::string("Window not found"));
  }
  log::info(kTarget, "✅ [POSITIONING WINDOWS] Window found, getting monitor info...");
  auto current = window->outer_position();
  // Used only in the debug line below, so a failed read becomes (0, 0) instead of ending the call.
  shell::PhysicalPosition now = current.ok() ? *current : shell::PhysicalPosition{0, 0};
  log::info(kTarget, "🔍 [POSITIONING WINDOWS DEBUG] Current window position: ({}, {})", now.x,
            now.y);

  auto reported = window->primary_monitor();
  if (!reported.ok()) {
    log::error(kTarget, "❌ [POSITIONING WINDOWS] Failed to get primary monitor: {}",
               reported.error().to_string());
    return base::Err("Failed to get primary monitor: " + reported.error().to_string());
  }
  // A display that names no primary monitor still has one: the overlay's rule picks it.
  auto all = window->available_monitors();
  // If the monitors can't be listed, the choice is made from the reported primary and an empty
  // list.
  auto primary =
      windows::effective_primary(*reported, all.ok() ? *all : std::vector<shell::Monitor>{});
  if (!primary) {
    log::error(kTarget, "❌ [POSITIONING WINDOWS] No primary monitor available");
    return base::Err(std::string("No primary monitor available"));
  }
  log::info(kTarget, "✅ [POSITIONING WINDOWS] Primary monitor found");

  auto size = window->outer_size();
  // Computed before the size is checked so that the log can give the monitor in logical pixels. If
  // the size is unknown an empty one stands in, and the function returns before the resulting x is
  // used.
  auto p = notification_service::notification_placement(
      *primary, size.ok() ? *size : shell::PhysicalSize{}, right, top);
  log::info(kTarget, "✅ [POSITIONING WINDOWS] Primary monitor info: {}x{} at ({}, {}), scale: {}",
            p.mw, p.mh, p.mx, p.my, p.scale);
  if (!size.ok()) {
    log::error(kTarget, "❌ [POSITIONING WINDOWS] Failed to get window size: {}",
               size.error().to_string());
    return base::Err("Failed to get window size: " + size.error().to_string());
  }
  log::info(kTarget, "✅ [POSITIONING WINDOWS] Window size: {}x{}", p.ww, p.wh);
  log::info(
      kTarget,
      "🔔 [POSITIONING WINDOWS] Calculated position: ({}, {}) on primary monitor {}x{} at ({}, {})",
      p.x, p.y, p.mw, p.mh, p.mx, p.my);
  if (!p.in_bounds) {
    log::error(kTarget,
               "❌ [POSITIONING WINDOWS] Invalid calculated position: ({}, {}), monitor bounds: "
               "{}x{} at ({}, {})",
               p.x, p.y, p.mw, p.mh, p.mx, p.my);
    return base::Err(std::string("Invalid calculated position"));
  }
  log::info(kTarget, "🔔 [POSITIONING WINDOWS] Applying calculated position...");
  // p.x and p.y are already divided by the scale, so they must be passed as a logical position;
  // taken as physical pixels they would land elsewhere on a scaled monitor.
  if (auto set = window->set_position(shell::LogicalPosition{p.x, p.y}); !set.ok()) {
    log::error(kTarget, "❌ [POSITIONING WINDOWS] Failed to set position: {}",
               set.error().to_string());
    return base::Err("Failed to set position: " + set.error().to_string());
  }
  log::info(kTarget, "✅ [POSITIONING WINDOWS] Position set successfully");
  if (auto after = window->outer_position(); after.ok()) {
    // The position comes back in physical pixels and is divided by the same scale to be
    // comparable: 2250 at scale 1.5 is 1500.
    const double ax = static_cast<double>(after->x) / p.scale;
    const double ay = static_cast<double>(after->y) / p.scale;
    log::info(kTarget, "🔍 [POSITIONING WINDOWS VERIFY] Actual position after setting: ({}, {})", ax,
              ay);
    // A mismatch is logged but still returns ok, so the card is shown where the window ended up.
    if (notification_service::is_position_mismatch(p.x, p.y, ax, ay)) {
      log::error(kTarget,
                 "❌ [POSITIONING WINDOWS VERIFY] Position mismatch! Expected: ({}, {}), Got: ({}, "
                 "{}), Diff: ({}, {})",
                 p.x, p.y, ax, ay, std::abs(ax - p.x), std::abs(ay - p.y));
    }
  }
  return base::ok();
}

Status DesktopNotificationService::test_notification(const shell::AppHandle& app) {
  log::info(kTarget, "🔔 [NOTIFICATION WINDOWS] Testing notification window");
  // The title is the catalogue key of "Meeting detected", as the microphone monitor sends it, so
  // that the card reads in the user's language.
  return show_notification(app, "mic_notification_meeting_detected", "Chrome, Zoom");
}

Status DesktopNotificationService::mark_react_ready() {
  log::info(kTarget, "🔔 [NOTIFICATION WINDOWS] React component signaled ready state");
  // A waiting show_when_ready() picks this up at its next poll; nothing wakes it sooner.
  react_ready_.store(true);
  return base::ok();
}

// A newly loaded page has to signal again before ordinary notifications go out at once. exchange()
// reads and clears the flag in one step, so a signal can't slip in between, and the line is logged
// only if the page had been ready.
void DesktopNotificationService::on_page_loaded() {
  if (react_ready_.exchange(false)) {
    log::info(kTarget,
              "🔔 [NOTIFICATION WINDOWS] Notification page reloaded, waiting for ready signal");
  }
}

bool DesktopNotificationService::is_react_ready() const { return react_ready_.load(); }

}  // namespace app_lib
