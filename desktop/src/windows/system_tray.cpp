/*
 * Builds the tray icon, keeps its menu and tooltip in step with the sign-in and the recording,
 * carries out its commands and ends the process. Tray handlers reach the application through weak
 * handles and pass longer work to the runtime or a separate thread, while later changes to the
 * icon are posted to the event loop. update_tray_menu ends in update_tray_status, which also sets
 * the next TooltipClock moment; the clock calls it again, so a running recording refreshes itself.
 * The quit dialog and the termination signals meet in terminate_after_finalizing, which gives a
 * running recording limited time before the exit.
 */
#include "windows/system_tray.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "app_config.h"
#include "base/log.h"
#include "base/runtime.h"
#include "i18n/i18n.h"
#include "shell/plugins/dialog.h"
#include "windows/window_services.h"
#include "windows/windows_wiring.h"

namespace app_lib::system_tray {

// Refreshes the tooltip at the moments it is told (each new minute of a running recording) on
// a thread of its own, started at the first moment. The thread keeps what it uses in a state
// of its own: when the application's last holder lets go on that thread (it holds the
// application only while refreshing), this object goes there too and lets the thread end by
// itself instead of joining it.
class TooltipClock {
 public:
  // No thread runs yet; the callback moves into the shared state, where the thread can still reach
  // it after this object is gone.
  explicit TooltipClock(std::function<void()> refresh)
      : state_(std::make_shared<State>(std::move(refresh))) {}
  ~TooltipClock() {
    // Nothing to stop when no moment was ever scheduled.
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // A thread cannot join itself, so here it is detached and ends on the stop request. On any
    // other thread the jthread member's destructor joins it.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }
  TooltipClock(const TooltipClock&) = delete;
  TooltipClock& operator=(const TooltipClock&) = delete;

  // The next refresh at `at`, or none; replaces the one before. Any thread.
  void schedule(std::optional<std::chrono::steady_clock::time_point> at) {
    {
      // The lock also covers the start below, so two simultaneous callers cannot start two
      // threads.
      std::lock_guard lock(state_->mutex);
      state_->next = at;
      if (at && !thread_.joinable()) {
        // The thread captures the shared state rather than this object, which may be destroyed
        // while run is still going.
        thread_ = std::jthread([state = state_](std::stop_token stop) { state->run(stop); });
      }
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    explicit State(std::function<void()> r) : refresh(std::move(r)) {}
    // Holds the mutex except while waiting or refreshing. Each pass either waits for a moment to
    // be set, waits for that moment to come, or refreshes once.
    void run(std::stop_token stop) {
      base::set_thread_name("tray-clock");
      std::unique_lock lock(mutex);
      while (!stop.stop_requested()) {
        if (!next) {
          // A stop request also ends this wait; the loop condition then sees it.
          changed.wait(lock, stop, [&] { return next.has_value(); });
          continue;
        }
        // The wait compares against this copy, so a moment that is replaced or cleared meanwhile
        // ends the wait early and the loop starts over with the new value.
        const auto at = *next;
        if (changed.wait_until(lock, stop, at, [&] { return next != at; })) continue;
        // The wait answers false for a stop as well as for a reached moment, so the two are told
        // apart here.
        if (stop.stop_requested()) break;
        // Cleared before the callback runs: the callback may schedule the next moment, and
        // clearing afterwards would erase it.
        next.reset();
        // The refresh leads through update_tray_status back to schedule, which takes this same
        // mutex; holding it here would deadlock.
        lock.unlock();
        refresh();
        lock.lock();
      }
    }
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::chrono::steady_clock::time_point> next;
    const std::function<void()> refresh;
  };

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

namespace {

namespace log = base::log;
using shell::plugins::Menu;
using shell::plugins::MenuItem;

// Handlers hold the application weakly: the tray lives in the application's own state.
class WeakApp {
 public:
  explicit WeakApp(const shell::AppHandle& app) : core_(app.core()) {}
  // The returned handle keeps the application alive for as long as the caller holds it; none once
  // the application is gone.
  std::optional<shell::AppHandle> lock() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return shell::AppHandle(std::move(core));
  }

 private:
  std::weak_ptr<shell::detail::AppCore> core_;
};

// Serialises update_tray_menu from reading the state to posting the menu, so that a menu built
// from older state is not posted after a newer one.
std::mutex& tray_update_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: may be held at exit
  return *mutex;
}

// Without the wiring no meeting counts as active.
bool meeting_active(const shell::AppHandle& app) {
  auto wiring = windows_wiring(app);
  return wiring && wiring->meeting_active(app);
}

// The Ask panel counts as blocked without the wiring.
bool ask_panel_blocked(const shell::AppHandle& app) {
  auto wiring = windows_wiring(app);
  return !wiring || wiring->ask_panel_blocked(app);
}

void apply_tray_menu(const shell::AppHandle& app, const Menu& menu) {
  // The icon is looked up when the posted task runs, so an update that arrives without a tray does
  // nothing.
  auto icon = app.try_state<TrayIcon>();
  if (!icon || !icon->tray) return;
  icon->tray->set_menu(menu);
}

void hide_ask_panel(const shell::AppHandle& app) {
  auto windows = window_services(app);
  auto visible = windows->is_ask_panel_visible();
  // A failed visibility query is treated like a hidden panel: there is nothing to hide.
  if (!visible.ok() || !*visible) return;
  if (auto hidden = windows->hide_ask_panel(); !hidden.ok()) {
    log::error(kTarget, "Failed to hide Ask Pellix panel: {}", hidden.error());
  }
}

void show_main_window_from_tray(const shell::AppHandle& app) {
  auto main = app.window(std::string(config::kMainWindow));
  if (!main) {
    // Gone (its native window was destroyed): build it anew, with the framework's defaults
    // rather than the configured size and title bar. A failure leaves it missing.
    shell::WindowConfig config;
    // The same label as in the lookup above, so that later lookups by that label can find the new
    // window.
    config.label = std::string(config::kMainWindow);
    config.url = "index.html";
    config.title = "Pellix";
    if (auto built = app.create_window(config); built.ok()) main = std::move(built).value();
  }
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

// A left click toggles the Ask panel. When the panel is blocked it shows the main window instead;
// otherwise the main window is hidden first, so the two do not stand side by side.
void click_task(const shell::AppHandle& app) {
  if (ask_panel_blocked(app)) {
    show_main_window_from_tray(app);
    return;
  }
  if (auto main = app.window(std::string(config::kMainWindow))) {
    auto visible = main->is_visible();
    if (visible.ok() && *visible) (void)main->hide();
  }
  auto windows = window_services(app);
  auto visible = windows->is_ask_panel_visible();
  if (visible.ok() && *visible) {
    // Only a visible and expanded panel is hidden; one that is visible but collapsed goes on to be
    // expanded below.
    if (windows->is_ask_panel_expanded()) {
      hide_ask_panel(app);
      return;
    }
  } else if (auto shown = windows->show_ask_panel(); !shown.ok()) {
    log::error(kTarget, "Failed to show Ask Pellix panel from tray click: {}", shown.error());
  }
  if (auto expanded = windows->set_ask_panel_expanded(true); !expanded.ok()) {
    log::error(kTarget, "Failed to expand Ask Pellix panel from tray click: {}", expanded.error());
  }
}

// Stands in for a recording callback that is empty, so that callers handle a missing feature like
// an ordinary failure.
base::Status<AppError> not_available(const char* what) {
  return base::Err(AppError::recording(std::string(what) + " is not available in this build"));
}

void start_recording_from_tray(const shell::AppHandle& app) {
  auto controls = recording_controls(app);
  auto started = controls.start_recording ? controls.start_recording() : not_available("Recording");
  if (!started.ok()) {
    log::error(kTarget, "Failed to start recording from system tray: {}",
               started.error().to_string());
    // Nothing has started, so the menu still fits and is left as it is.
    return;
  }
  log::info(kTarget, "Successfully started recording from system tray");
  auto after = controls.after_recording_started ? controls.after_recording_started("system tray")
                                                : not_available("The post-recording set-up");
  // Only logged: the recording already runs at this point, and the menu below must still switch to
  // the finalize entry.
  if (!after.ok()) {
    log::error(kTarget, "Failed to complete post-recording setup: {}", after.error().to_string());
  }
  if (auto tray = update_tray_menu(app); !tray.ok()) {
    log::error(kTarget, "Failed to update system tray menu after starting recording: {}",
               tray.error().to_string());
  }
}

void finalize_meeting_from_tray(const shell::AppHandle& app) {
  // The wiring is managed together with the program's shared state: without it there is no
  // meeting to finalize.
  if (!windows_wiring(app)) {
    log::error(kTarget, "Container not found when trying to finalize meeting");
    return;
  }
  auto controls = recording_controls(app);
  // Runs to the end on the calling task. Both outcomes refresh the overlay and the tray, since a
  // failed stop can change the recording's state too.
  auto stopped = controls.stop_recording ? controls.stop_recording() : not_available("Recording");
  if (!stopped.ok()) {
    log::error(kTarget, "Failed to finalize meeting from system tray: {}",
               stopped.error().to_string());
    // The recording no longer captures: the overlay goes; the tray offers Finalize again.
    if (auto refreshed = window_services(app)->refresh_overlay_visibility(); !refreshed.ok()) {
      log::error(kTarget, "Failed to update overlay visibility after a failed finalize: {}",
                 refreshed.error());
    }
    if (auto tray = update_tray_menu(app); !tray.ok()) {
      log::error(kTarget, "Failed to update system tray menu after a failed finalize: {}",
                 tray.error().to_string());
    }
    return;
  }
  log::info(kTarget, "Successfully finalized meeting from system tray");
  if (auto refreshed = window_services(app)->refresh_overlay_visibility(); !refreshed.ok()) {
    log::error(kTarget, "Failed to update overlay visibility after finalizing meeting: {}",
               refreshed.error());
  }
  if (auto tray = update_tray_menu(app); !tray.ok()) {
    log::error(kTarget, "Failed to update system tray menu after finalizing meeting: {}",
               tray.error().to_string());
  }
}

// Set by the first call of terminate_after_finalizing, so that a second quit does not finalize
// again.
std::atomic<bool> quitting{false};

// Allocated once and never destroyed, so detached threads can still call it late in the process.
// The default is std::_Exit, which skips static destructors and atexit handlers; anything buffered
// must be flushed before the call.
std::function<void(int)>& process_exit() {
  static auto* exit = new std::function<void(int)>([](int code) { std::_Exit(code); });
  return *exit;
}

// The signal watcher: the handler writes the signal to a pipe; the watcher thread reads it.
int signal_pipe[2] = {-1, -1};
// Null until set_termination_target is called; the watcher then has no application to finalize
// for.
std::atomic<shell::AppHandle*> termination_target{nullptr};

// Only async-signal-safe work is allowed in a signal handler, so it does a single write; logging,
// locking and finalizing are left to the watcher thread.
void on_signal(int signal) {
  unsigned char byte = static_cast<unsigned char>(signal);
  ssize_t written = ::write(signal_pipe[1], &byte, 1);
  (void)written;
}

}  // namespace

// The ids given here are the strings on_tray_menu_event compares against, so both places must
// change together.
Menu tray_menu(bool signed_in, bool meeting,
               const std::function<std::string(std::string_view)>& t) {
  MenuItem show = MenuItem::text("show", t("system_tray.open_pellix"));
  MenuItem quit = MenuItem::text("quit", t("system_tray.quit_completely"));
  // Tested before the meeting: signed out, the menu offers neither starting nor finalizing, even
  // while a recording runs.
  if (!signed_in) return {show, MenuItem::separator(), quit};
  if (meeting) {
    return {MenuItem::text("finalize_meeting", t("system_tray.finalize_meeting")), show,
            MenuItem::separator(), quit};
  }
  return {show, MenuItem::text("take_notes", t("system_tray.start_note_taking")),
          MenuItem::separator(), quit};
}

std::string tray_tooltip(const RecordingClock& clock, std::string_view locale) {
  if (!clock.recording) return i18n::translate_in(locale, "system_tray.tooltip_idle");
  // The cast drops the started minute: 59 min 59 s shows as "59 min", and 125 minutes become "2 h
  // 05 min".
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(clock.recorded).count();
  // "h" and "min" are the units' symbols in every language the program speaks.
  const std::string duration = minutes < 60
                                   ? fmt::format("{} min", minutes)
                                   : fmt::format("{} h {:02} min", minutes / 60, minutes % 60);
  // A pause takes precedence when the recording is both paused and interrupted.
  const char* key = clock.paused        ? "system_tray.tooltip_paused"
                    : clock.interrupted ? "system_tray.tooltip_interrupted"
                                        : "system_tray.tooltip_recording";
  return i18n::translate_in(locale, key, {{"duration", duration}});
}

// Answers false without the wiring, which gives the short signed-out menu.
bool stored_sign_in(const shell::AppHandle& app) {
  auto wiring = windows_wiring(app);
  return wiring && wiring->signed_in(app);
}

base::Status<AppError> build_system_tray(const shell::AppHandle& app) {
  auto translate = [](std::string_view key) { return i18n::translate(key); };
  // The menu starts without a meeting; update_tray_menu brings in the real state later.
  Menu menu = tray_menu(stored_sign_in(app), false, translate);

  std::shared_ptr<shell::plugins::Tray> tray;
  // Without a registered backend a headless tray takes its place, but a backend that returns no
  // tray is an error.
  if (auto backend = app.try_state<TrayBackend>(); backend && backend->make) {
    tray = backend->make();
  } else {
    tray = std::make_shared<shell::plugins::HeadlessTray>();
  }
  if (!tray)
    return base::Err(AppError::system_tray("Failed to build system tray: no tray backend"));
  if (auto set = tray->set_icon(tray_icon_png()); !set.ok()) {
    return base::Err(AppError::image("Failed to load tray icon: " + set.error()));
  }
  tray->set_icon_name(std::string(config::kBundleIdentifier));
  tray->set_title(std::string(config::kProductName));
  tray->set_tooltip(tray_tooltip({}, i18n::current_locale()));
  tray->set_menu(menu);
  WeakApp weak(app);
  // A strong handle here would form a cycle, application to tray to handler and back, and neither
  // would ever be freed.
  tray->on_menu_event([weak](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu_event(*a, id);
  });
  tray->on_click([weak](const shell::plugins::TrayClick& click) {
    if (auto a = weak.lock()) on_tray_click(*a, click);
  });
  // The clock's thread starts only when update_tray_status schedules a moment, so building the
  // tray costs no thread.
  auto clock = std::make_shared<TooltipClock>([weak] {
    if (auto a = weak.lock()) (void)update_tray_status(*a);
  });
  // The application accepts one tray only. On a second build the objects made here are released
  // again and the first tray stays.
  if (!app.manage(std::make_shared<TrayIcon>(TrayIcon{tray, std::move(clock)}))) {
    return base::Err(AppError::system_tray("Failed to build system tray: a tray is already built"));
  }
  // Without a tray host the icon cannot show, and a hidden start would leave nothing to reach
  // the program by: main is shown (Open and Quit are also the launcher's actions).
  if (tray->has_host() == false) {
    log::warn(kTarget,
              "No system tray host on this desktop (no StatusNotifierWatcher, no XEmbed tray) - "
              "showing the main window; the launcher's actions also open and quit");
    show_main_window_from_tray(app);
  }
  return base::ok();
}

base::Status<AppError> update_tray_menu(const shell::AppHandle& app) {
  // Held until the return, so the status update at the end falls under the same lock.
  std::lock_guard serial(tray_update_mutex());
  const bool meeting = meeting_active(app);
  const bool signed_in = stored_sign_in(app);
  Menu menu =
      tray_menu(signed_in, meeting, [](std::string_view key) { return i18n::translate(key); });
  WeakApp weak(app);
  // The menu is built here on the calling thread and only applied on the event loop. The weak
  // handle keeps a queued task from prolonging the application's life.
  if (!app.post([weak, menu = std::move(menu)] {
        if (auto a = weak.lock()) apply_tray_menu(*a, menu);
      })) {
    return base::Err(AppError::system_tray(
        "Failed to dispatch tray update to main thread: the event loop has ended"));
  }
  // Also reschedules the clock, so a recording that has just started or stopped gets its minute
  // ticks set or cancelled.
  return update_tray_status(app);
}

// Takes no tray lock, because the clock's thread calls it directly as well as update_tray_menu.
base::Status<AppError> update_tray_status(const shell::AppHandle& app) {
  auto wiring = windows_wiring(app);
  const RecordingClock clock = wiring ? wiring->recording_clock(app) : RecordingClock{};
  std::string tooltip = tray_tooltip(clock, i18n::current_locale());
  if (auto icon = app.try_state<TrayIcon>(); icon && icon->clock) {
    // The next whole minute of a running recording; a pause stops the count until the resume.
    std::optional<std::chrono::steady_clock::time_point> next;
    if (clock.recording && !clock.paused) {
      // With 2 min 40 s recorded the remainder is 40 s, so the next refresh is due in 20 s.
      // Exactly on a whole minute it is due in 60 s.
      const auto into = clock.recorded % std::chrono::minutes(1);
      next = std::chrono::steady_clock::now() + (std::chrono::minutes(1) - into);
    }
    // Called with none as well: that cancels a refresh left over from before a pause or the end of
    // the recording.
    icon->clock->schedule(next);
  }
  WeakApp weak(app);
  // The attention state follows the recording alone, so it stays on during a pause.
  if (!app.post([weak, tooltip = std::move(tooltip), attention = clock.recording] {
        auto a = weak.lock();
        if (!a) return;
        auto icon = a->try_state<TrayIcon>();
        if (!icon || !icon->tray) return;
        icon->tray->set_tooltip(tooltip);
        icon->tray->set_attention(attention);
      })) {
    return base::Err(AppError::system_tray(
        "Failed to dispatch tray update to main thread: the event loop has ended"));
  }
  return base::ok();
}

// An id that matches no branch is ignored. The two recording commands are handed to the runtime,
// so the tray's handler returns without waiting for them.
void on_tray_menu_event(const shell::AppHandle& app, const std::string& id) {
  if (id == "take_notes") {
    log::info(kTarget, "Start Note Taking menu item clicked");
    // The task holds the application strongly, so it stays alive until the start has finished.
    if (!app.runtime().spawn([app] { start_recording_from_tray(app); })) {
      log::error(kTarget, "Failed to run recording task on main thread: {}",
                 "the runtime has stopped");
    }
  } else if (id == "finalize_meeting") {
    log::info(kTarget, "Finalize Meeting menu item clicked");
    if (!app.runtime().spawn([app] { finalize_meeting_from_tray(app); })) {
      log::error(kTarget, "Failed to run finalize meeting task on main thread: {}",
                 "the runtime has stopped");
    }
  } else if (id == "show") {
    log::info(kTarget, "Show menu item clicked");
    hide_ask_panel(app);
    show_main_window_from_tray(app);
  } else if (id == "quit") {
    log::info(kTarget, "Quit menu item clicked - showing confirmation dialog");
    // Shown before the dialog is requested, and left open whichever way the user answers.
    show_main_window_from_tray(app);
    shell::plugins::MessageDialog box;
    box.message = i18n::translate("dialogs.quit_message");
    box.title = i18n::translate("dialogs.quit_title");
    box.ok_label = i18n::translate("dialogs.quit_button");
    box.cancel_label = i18n::translate("dialogs.cancel_button");
    box.kind = shell::plugins::MessageKind::info;
    auto dialogs = app.try_state<shell::plugins::Dialogs>();
    if (!dialogs) {
      log::error(kTarget, "Failed to show the quit dialog: the dialog plug-in is not registered");
      return;
    }
    WeakApp weak(app);
    // The answer arrives through a callback, so this handler does not wait; the weak handle lets
    // the application end while the dialog is open.
    dialogs->confirm(box, [weak](bool confirmed) {
      if (auto a = weak.lock()) on_quit_confirmed(*a, confirmed);
    });
  }
}

void on_tray_click(const shell::AppHandle& app, const shell::plugins::TrayClick& click) {
  // Reacting to the release alone makes a press and its release count as one toggle rather than
  // two.
  if (click.button != shell::plugins::MouseButton::left ||
      click.state != shell::plugins::ButtonState::up) {
    return;
  }
  // The result is not checked: once the runtime has stopped, a click does nothing.
  app.runtime().spawn([app] { click_task(app); });
}

void on_quit_confirmed(const shell::AppHandle& app, bool confirmed) {
  if (!confirmed) {
    log::info(kTarget, "User cancelled quit - hiding window and returning to system tray");
    return;
  }
  log::info(kTarget, "User confirmed quit - completely terminating application");
  // Finalizing may take up to the limit, so it runs on its own thread instead of blocking the one
  // that delivered the answer.
  std::thread([app] { terminate_after_finalizing(app, kQuitFinalizeLimit); }).detach();
}

// Finalizes a running recording within the limit, then ends the process with code 0. It blocks its
// caller meanwhile, so it belongs on a thread that may wait.
void terminate_after_finalizing(const shell::AppHandle& app, std::chrono::milliseconds limit) {
  // The exchange sets and tests the flag in one step, so of two simultaneous quits exactly one
  // goes on.
  if (quitting.exchange(true)) return;  // the first quit finishes the job
  if (meeting_active(app)) {
    if (auto finalize = recording_controls(app).finalize_for_quit) {
      log::info(kTarget, "A recording is running - finalizing it before quitting (at most {} s)",
                std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      // The finalizer runs on a thread of its own so that the limit holds whatever it does;
      // what it has not delivered by then stays in the chunk files for the next start.
      auto done = std::make_shared<std::promise<bool>>();
      // The promise is shared with the finalizer thread because that thread may still be running
      // after the wait below has given up.
      auto answer = done->get_future();
      std::thread([finalize, limit, done] {
        bool ran = false;
        // An exception leaving a thread function would terminate the process. Caught here, it
        // counts as not finalized and the promise is still fulfilled.
        try {
          ran = finalize(limit);
        } catch (...) {
        }
        done->set_value(ran);
      }).detach();
      // The last seconds of the limit go to putting everything on disk.
      const auto keep_bound =
          std::min<std::chrono::milliseconds>(limit / 4, std::chrono::seconds(3));
      // With a limit of 8 s the reserve is 2 s and this waits 6 s; with 20 s the reserve is capped
      // at 3 s and this waits 17 s. An answer of false takes the same path as a timeout.
      if (answer.wait_for(limit - keep_bound) == std::future_status::ready && answer.get()) {
        log::info(kTarget, "Recording finalized before quitting");
      } else {
        std::string on_disk = "its audio";
        // The callback is given the reserved time and returns the wording for the log; without one
        // the general wording above is used.
        if (auto keep = recording_controls(app).keep_on_disk_for_quit) on_disk = keep(keep_bound);
        log::warn(kTarget,
                  "Recording not finalized before quitting (limit {} s) - {} stay in the chunk "
                  "files for the next start",
                  std::chrono::duration_cast<std::chrono::seconds>(limit).count(), on_disk);
      }
    } else {
      log::warn(kTarget,
                "A recording is running but nothing can finalize it - its audio stays in the chunk "
                "files for the next start");
    }
  }
  log::info(kTarget, "Force terminating application immediately");
  // Must come before the exit, which by default does not flush anything itself.
  log::flush();
  process_exit()(0);
}

void set_process_exit_for_testing(std::function<void(int)> exit) {
  // A replacement may return, unlike the default, so code after an exit call can run under test.
  // Clearing the flag lets the next test quit again.
  process_exit() = std::move(exit);
  quitting = false;
}

void install_termination_signals() {
  // A second call changes nothing: the pipe's descriptor shows that the first one got this far.
  if (signal_pipe[0] != -1) return;
  // The pipe has to exist before the handlers are installed, since they write to it. O_CLOEXEC
  // keeps programs started later from inheriting it.
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // Lets many system calls that a signal interrupts resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::thread([] {
    unsigned char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) != 1) {
    }
    log::info(kTarget, "Termination signal {} received - quitting", static_cast<int>(byte));
    // Without a target there is nothing to finalize, and the watcher goes straight to flushing and
    // exiting.
    if (auto* app = termination_target.load()) {
      terminate_after_finalizing(*app, kQuitFinalizeLimit);
    }
    log::flush();
    process_exit()(0);
  }).detach();
}

// Call it once the application exists; a termination signal that arrives earlier ends the process
// without finalizing.
void set_termination_target(const shell::AppHandle& app) {
  // Kept for the life of the process on purpose: the watcher may use it at any moment.
  termination_target.store(new shell::AppHandle(app));
}

}  // namespace app_lib::system_tray
