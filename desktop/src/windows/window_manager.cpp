/*
 * Sets the windows' start state and answers their events and the application's run events.
 * init_windows runs at set-up; afterwards on_window_event and on_run_event receive what the shell
 * reports, and watch_resumes turns system wake-ups into resumed run events. A focus gain and a
 * resume both end in run_webview_recovery, which reaches the page through the managed wiring. The
 * UI-thread handlers hand the overlay placement, the focus work and the probe to runtime tasks
 * that hold their own copy of the AppHandle. The re-check time and the clock behind it are
 * process-wide, not kept per application.
 */
#include "windows/window_manager.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "app_config.h"
#include "base/log.h"
#include "windows/notification_service.h"
#include "windows/window_services.h"
#include "windows/window_titles.h"
#include "windows/windows_wiring.h"

namespace app_lib::window_manager {
namespace {

namespace log = base::log;

// In seconds of wall_clock(). Zero stands for "no re-check yet": against the real clock the
// difference is far above the interval, so the first focus gain re-checks. Relaxed access is
// enough because the value publishes no other data.
std::atomic<std::int64_t> last_focus_recheck_at{0};

// A system clock set before 1970 reads as 0, so callers get no negative time.
std::int64_t system_seconds() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : secs;
}

// Allocated once and never deleted, so a focus task still running while static objects are
// destroyed can call it. Only the creation is synchronised: replace the function while no focus
// task runs.
std::function<std::int64_t()>& wall_clock() {
  static auto* clock = new std::function<std::int64_t()>(system_seconds);
  return *clock;
}

// A missing window is logged as an error and skipped, so the set-up goes on with the next one. A
// null `ready` leaves out the second line.
void hide_secondary(const shell::AppHandle& app, std::string_view label, const char* found,
                    const char* ready, const char* missing) {
  auto window = app.window(std::string(label));
  if (!window) {
    log::error(kTarget, "{}", missing);
    return;
  }
  log::info(kTarget, "{}", found);
  (void)window->hide();
  if (ready) log::info(kTarget, "{}", ready);
}

}  // namespace

// The match is exact, so "--hidden=1" does not count. The program path in first place is compared
// like the other arguments.
bool is_hidden_start(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

// The kernel ends each argument with a NUL: "app\0--hidden\0" gives {"app", "--hidden"}. If the
// file cannot be read the list is empty, which init_windows treats as a normal start.
std::vector<std::string> process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string all = read.str();
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      // Pushed even when empty, so an empty argument keeps its place: "a\0\0b\0" gives three
      // entries.
      args.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes sure the next argument
      // starts empty.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Catches a last argument that has no closing NUL.
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

base::Status<AppError> init_windows(const shell::AppHandle& app,
                                    const std::vector<std::string>& args) {
  log::info(kTarget, "Initializing windows");
  if (auto overlay = app.window(std::string(config::kOverlayWindow))) {
    log::info(kTarget, "Overlay window found, configuring it");
    (void)overlay->hide();
    // Placing the overlay waits for window operations, which this UI-thread step must not do. The
    // lambda copies `app` because the task may outlive this call.
    app.runtime().spawn([app] {
      log::info(kTarget, "Setting overlay to default position");
      if (auto placed = window_services(app)->set_overlay_to_default_position(); !placed.ok()) {
        log::error(kTarget, "Failed to set overlay to default position: {}", placed.error());
      }
    });
  } else {
    log::error(kTarget, "Overlay window not found during setup");
  }
  hide_secondary(app, config::kNotificationWindow, "Notification window found, configuring it",
                 "Notification window ready for native panel conversion",
                 "Notification window not found during setup");
  hide_secondary(app, config::kAskPanelWindow, "Ask Pellix panel window found, configuring it",
                 "Ask Pellix panel window ready for native panel conversion",
                 "Ask Pellix panel window not found during setup");
  // Created from the configuration in English: their titles in the user's language.
  window_titles::apply(app);

  if (is_hidden_start(args)) {
    log::info(kTarget, "App started with --hidden flag, hiding main window");
    if (auto main = app.window(std::string(config::kMainWindow))) (void)main->hide();
    return base::ok();
  }
  log::info(kTarget, "App started normally, showing main window");
  auto main = app.window(std::string(config::kMainWindow));
  if (!main) return base::ok();
  // Focus is tried only on a window that was shown. Either failure is logged and still answered
  // with ok, so it does not stop the set-up.
  if (auto shown = main->show(); !shown.ok()) {
    log::error(kTarget, "Failed to show main window: {}", shown.error().to_string());
    return base::ok();
  }
  if (auto focused = main->set_focus(); !focused.ok()) {
    log::error(kTarget, "Failed to focus main window: {}", focused.error().to_string());
  }
  return base::ok();
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  // A new document in "notification" has no listeners yet: it must signal ready again.
  if (event.kind == shell::WindowEvent::Kind::page_loaded &&
      window.label() == config::kNotificationWindow) {
    if (auto notifications = notification_service::of(shell::AppHandle(window.core()))) {
      notifications->on_page_loaded();
    }
  }
  // The notification check has to stay above this line, which drops the events of every window but
  // "main".
  if (window.label() != config::kMainWindow) return;
  shell::AppHandle app(window.core());
  switch (event.kind) {
    case shell::WindowEvent::Kind::close_requested: {
      log::info(kTarget,
                "Main window close requested - hiding window but keeping dock icon visible");
      // Closing would destroy the window; prevented and hidden below, it can be shown again later.
      // Without a managed wiring the blocked rule cannot be asked, so the panel stays as it is and
      // "main" is only hidden.
      event.prevent_close();
      auto wiring = windows_wiring(app);
      if (wiring && !wiring->ask_panel_blocked(app)) {
        if (auto shown = window_services(app)->show_ask_panel(); !shown.ok()) {
          log::error(kTarget, "Failed to show Ask Pellix panel on main window close: {}",
                     shown.error());
        }
      }
      (void)window.hide();
      break;
    }
    case shell::WindowEvent::Kind::focused: {
      // Copied out because `event` is a reference that belongs to this call, while the task below
      // may run after it returns.
      const bool focused = event.focused;
      log::info(kTarget, "Main window focus changed: {}", focused);
      app.runtime().spawn([app, focused] {
        on_main_window_focus(app, focused, [app] {
          // Looked up when the re-check runs, not when the event arrives. Without a wiring nothing
          // is checked, yet the interval has already started.
          auto wiring = windows_wiring(app);
          if (!wiring) return;
          auto checked = wiring->recheck_min_version(app);
          if (!checked.ok()) log_focus_recheck_failure(checked.error());
        });
      });
      break;
    }
    case shell::WindowEvent::Kind::destroyed:
    case shell::WindowEvent::Kind::page_loaded:
      break;
  }
}

void log_focus_recheck_failure(const RecheckFailure& failure) {
  // Without a network every focus after the interval would add an error line: the start-up
  // check warns of it once per start, so here it is only information.
  if (failure.unreachable) {
    log::info(kTarget, "[VersionCheck] Focus re-check failed: {}", failure.text);
  } else {
    log::error(kTarget, "[VersionCheck] Focus re-check failed: {}", failure.text);
  }
}

void on_main_window_focus(const shell::AppHandle& app, bool focused,
                          const std::function<void()>& recheck) {
  // Set-up manages the wiring together with the state the overlay rule reads.
  if (windows_wiring(app)) {
    if (auto refreshed = window_services(app)->refresh_overlay_visibility(); !refreshed.ok()) {
      log::error(kTarget, "Failed to update overlay visibility on focus change: {}",
                 refreshed.error());
    }
  }
  // Losing the focus needs only the overlay refresh above; the probe and the re-check belong to a
  // gain.
  if (!focused) return;
  run_webview_recovery(app);
  const std::int64_t now = wall_clock()();
  // With a last re-check at 10000, a gain at 11799 is 1799 s later and returns here, while one at
  // 11800 goes on.
  if (now - last_focus_recheck_at.load(std::memory_order_relaxed) < kFocusRecheckIntervalSecs)
    return;
  // Stored before the check runs, so gains during a slow check do not start another, and a failed
  // check also waits out the interval.
  last_focus_recheck_at.store(now, std::memory_order_relaxed);
  if (recheck) recheck();
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit:
      log::info(kTarget, "🔍 RunEvent: Exit - now handled by macOS delegate");
      break;
    case shell::RunEvent::Kind::exit_requested:
      // Tests whether a code is present, not its value: an exit with code 0 goes through. Only a
      // request without a code is held back, which keeps the program alive in the tray.
      if (event.exit_code) {
        log::info(kTarget,
                  "RunEvent: ExitRequested with code Some({}) - allowing programmatic exit/restart",
                  *event.exit_code);
      } else {
        log::info(kTarget, "RunEvent: ExitRequested (no exit code) - keeping app alive in tray");
        event.prevent_exit();
      }
      break;
    case shell::RunEvent::Kind::ready:
      log::info(kTarget, "🔍 RunEvent: Ready - Application ready");
      break;
    case shell::RunEvent::Kind::resumed:
      log::info(kTarget, "RunEvent: Resumed - probing webview liveness");
      app.runtime().spawn([app] { run_webview_recovery(app); });
      break;
  }
}

// Does nothing until a wiring is managed, so an early resume or focus gain is harmless.
void run_webview_recovery(const shell::AppHandle& app) {
  if (auto wiring = windows_wiring(app)) wiring->probe_page(app);
}

namespace {
// The watcher as managed state, so that it lives as long as the application.
struct ResumeWatch {
  std::unique_ptr<platform::ResumeWatcher> watcher;
};
}  // namespace

// An empty factory means no watching and gives no warning; only a factory that fails is logged.
void watch_resumes(const shell::AppHandle& app, const platform::ResumeWatcherFactory& make) {
  if (!make) return;
  // The application owns the watcher as managed state, so a strong reference in the callback would
  // form a cycle and neither would be freed. Locking it in the callback keeps the application
  // alive just for that call.
  std::weak_ptr<shell::detail::AppCore> core = app.core();
  auto watcher = make([core] {
    if (auto alive = core.lock()) shell::AppHandle(alive).notify_resumed();
  });
  if (!watcher.ok()) {
    log::warn(kTarget, "System resume is not watched (the page is not probed after a sleep): {}",
              watcher.error());
    return;
  }
  (void)app.manage(std::make_shared<ResumeWatch>(ResumeWatch{std::move(watcher).value()}));
}

// An empty function brings the system clock back.
void set_wall_clock_for_testing(std::function<std::int64_t()> now) {
  wall_clock() = now ? std::move(now) : std::function<std::int64_t()>(system_seconds);
}
// The next gain re-checks only if the clock in use reads at least 1800, as the difference is then
// taken from 0.
void reset_focus_recheck_for_testing() { last_focus_recheck_at = 0; }

}  // namespace app_lib::window_manager
