/*
 * Turns two global key combinations into window actions: one toggles the panel, the other takes a
 * screenshot and hands it to the panel. Set-up connects the plug-in's key events to a dispatcher
 * that drops repeats, and the dispatcher's callbacks spawn the action on the application's
 * runtime. The screenshot path remembers what it changed on screen, so that each early exit can
 * undo it. Registration results travel separately, through the log, a status board and an event.
 * The plug-in must be managed by the application before shortcuts are registered, because
 * registration looks it up there.
 */
#include "setup/global_shortcuts.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "commands/shortcuts_status.h"
#include "i18n/i18n.h"
#include "shell/app.h"

namespace app_lib::global_shortcuts {
namespace {

using shell::plugins::Shortcut;
using shell::plugins::ShortcutState;

// Longest gap between two presses of one shortcut that still counts as the same hold, when no
// release came in between.
constexpr auto kRepeatWindow = std::chrono::seconds(1);
constexpr const char* kJLabel = "Ctrl/Cmd+Shift+J (toggle panel)";
constexpr const char* kKLabel = "Ctrl/Cmd+Shift+K (screenshot capture)";

// A failed query counts as "not visible", so callers go on to show the panel instead of giving up.
bool visible_or_false(const base::Result<bool, std::string>& answer) {
  return answer.ok() && *answer;
}

// Errors are dropped on purpose: a file that is already gone or cannot be removed must not stop
// the clean-up that follows.
void remove_file(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

void toggle_panel_shortcut(ShortcutWindows& windows) {
  if (windows.panel_blocked()) {
    base::log::info(
        kTarget, "[SHORTCUTS] Ask panel is blocked (signed out or restricted) - ignoring toggle");
    return;
  }
  // Main is hidden only when the panel is not showing, that is, when the toggle is about to open
  // it. Closing a visible panel leaves main as it is.
  if (!visible_or_false(windows.panel_visible())) {
    if (windows.main_visible().value_or(false)) {
      base::log::info(kTarget, "[SHORTCUTS] Hiding main window");
      windows.hide_main();
    }
  }
  if (auto toggled = windows.toggle_panel(); !toggled.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Failed to toggle panel: {}", toggled.error());
  }
}

// Returns true only when the panel was not visible and this call tried to open it; the caller
// passes that on so an aborted capture knows whether to close it again. With main still visible it
// does nothing and returns false.
bool ensure_panel_visible(ShortcutWindows& windows) {
  if (windows.main_visible().value_or(false)) return false;
  if (!visible_or_false(windows.panel_visible())) {
    base::log::info(kTarget, "[SHORTCUTS] Nothing visible \u2014 opening panel");
    if (auto shown = windows.show_panel(); !shown.ok()) {
      base::log::error(kTarget, "[SHORTCUTS] Failed to show panel: {}", shown.error());
    }
    if (auto expanded = windows.expand_panel(); !expanded.ok()) {
      base::log::error(kTarget, "[SHORTCUTS] Failed to expand panel: {}", expanded.error());
    }
    // True even if showing or expanding failed, so a panel left half open is still hidden by the
    // clean-up.
    return true;
  }
  // The panel was already open before the capture, so the result is false here and below: an abort
  // must not close it.
  if (windows.panel_expanded()) return false;
  base::log::info(kTarget, "[SHORTCUTS] Panel visible but collapsed \u2014 expanding");
  if (auto expanded = windows.expand_panel(); !expanded.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Failed to expand panel: {}", expanded.error());
  }
  return false;
}

// Puts the screen back after a capture that delivers nothing. The two flags are independent: the
// panel is hidden only if the capture opened it, and main returns only if it was on screen at the
// key press.
void abort_capture_cleanup(ShortcutWindows& windows, bool main_was_hidden,
                           bool panel_opened_for_capture) {
  if (panel_opened_for_capture) {
    base::log::info(kTarget, "[SHORTCUTS] Closing panel opened for aborted capture");
    if (auto hidden = windows.hide_panel(); !hidden.ok()) {
      base::log::error(kTarget, "[SHORTCUTS] Failed to hide panel: {}", hidden.error());
    }
  }
  // has_value asks only whether main still gives an answer, whichever it is; with an empty one
  // there is nothing to restore.
  if (main_was_hidden && windows.main_visible().has_value()) {
    base::log::info(kTarget, "[SHORTCUTS] Restoring main window after aborted capture");
    windows.show_and_focus_main();
  }
}

// Last step of a successful capture. The order matters: the path is stored first, then the panel
// is shown and expanded, and the event goes out last, so the path is already in place when the
// panel reacts.
void deliver_screenshot_to_panel(ShortcutWindows& windows, const CaptureHandoff& handoff,
                                 const std::string& path, bool main_was_hidden,
                                 bool panel_opened_for_capture) {
  // Asked again because the block may have begun while the user was selecting an area.
  if (windows.panel_blocked()) {
    base::log::info(
        kTarget,
        "[SHORTCUTS] Panel restricted at delivery time \u2014 discarding screenshot and bailing");
    // No one will be given this path, so the image must not stay on disk.
    remove_file(path);
    abort_capture_cleanup(windows, main_was_hidden, panel_opened_for_capture);
    return;
  }
  handoff.set_pending_screenshot(path);
  if (!visible_or_false(windows.panel_visible())) {
    base::log::info(kTarget, "[SHORTCUTS] Panel not visible \u2014 showing panel");
    if (auto shown = windows.show_panel(); !shown.ok()) {
      base::log::error(kTarget, "[SHORTCUTS] Failed to show panel: {}", shown.error());
    }
  }
  base::log::info(kTarget, "[SHORTCUTS] Expanding panel");
  if (auto expanded = windows.expand_panel(); !expanded.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Failed to expand panel: {}", expanded.error());
  }
  // A failed event is only logged; the path stored above stays pending.
  if (auto emitted = handoff.emit_screenshot_ready(path); !emitted.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Failed to emit screenshot-ready event: {}",
                     emitted.error());
  }
}

// Runs the whole capture in sequence and waits for its result, so it belongs on a spawned task.
// After main is hidden, each exit without a delivered screenshot goes through
// abort_capture_cleanup with the same two flags.
void screenshot_shortcut(ShortcutWindows& windows, const CaptureHandoff& handoff) {
  if (windows.panel_blocked()) {
    base::log::info(
        kTarget, "[SHORTCUTS] Ask panel is blocked (signed out or restricted) - ignoring capture");
    return;
  }
  // Holds whether main was visible at the key press, and so whether it is hidden below and must be
  // brought back on an abort.
  const bool main_was_hidden = windows.main_visible().value_or(false);
  if (main_was_hidden && windows.main_visible().has_value()) {
    base::log::info(kTarget, "[SHORTCUTS] Hiding main window before capture");
    windows.hide_main();
  }
  // Must follow the hiding of main, since ensure_panel_visible returns early while main is
  // visible.
  const bool panel_opened_for_capture = ensure_panel_visible(windows);
  if (windows.panel_blocked()) {
    base::log::info(
        kTarget,
        "[SHORTCUTS] Panel became restricted after ensure_panel_visible \u2014 aborting capture");
    abort_capture_cleanup(windows, main_was_hidden, panel_opened_for_capture);
    return;
  }
  // The result has three layers: the task itself may fail, the capture inside it may report an
  // error, and a successful capture may still hold no path, which means the user cancelled.
  auto ran = handoff.run_capture();
  if (!ran.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Blocking task panicked: {}", ran.error());
    abort_capture_cleanup(windows, main_was_hidden, panel_opened_for_capture);
    return;
  }
  const auto& outcome = *ran;
  if (!outcome.ok()) {
    base::log::error(kTarget, "[SHORTCUTS] Screenshot capture failed: {}", outcome.error());
    abort_capture_cleanup(windows, main_was_hidden, panel_opened_for_capture);
    return;
  }
  if (!outcome.value()) {
    base::log::info(kTarget, "[SHORTCUTS] Screenshot cancelled by user");
    abort_capture_cleanup(windows, main_was_hidden, panel_opened_for_capture);
    return;
  }
  const std::string path = *outcome.value();
  base::log::info(kTarget, "[SHORTCUTS] Screenshot saved to: {}", path);
  deliver_screenshot_to_panel(windows, handoff, path, main_was_hidden, panel_opened_for_capture);
}

// A null clock selects the system clock; passing one lets the repeat window be driven by hand.
ShortcutDispatch::ShortcutDispatch(std::function<void()> on_j, std::function<void()> on_k,
                                   std::shared_ptr<const base::Clock> clock)
    : j_(j()),
      k_(k()),
      on_j_(std::move(on_j)),
      on_k_(std::move(on_k)),
      clock_(clock ? std::move(clock) : std::make_shared<base::SystemClock>()) {}

Shortcut ShortcutDispatch::j() { return Shortcut(Shortcut::kControl | Shortcut::kShift, "J"); }
Shortcut ShortcutDispatch::k() { return Shortcut(Shortcut::kControl | Shortcut::kShift, "K"); }

// Filters key events before acting on them. The lock covers only the table of held keys; the
// callbacks run after it is released, so they cannot block other key events or deadlock by coming
// back here.
void ShortcutDispatch::operator()(const Shortcut& shortcut, ShortcutState state) {
  {
    base::MutexLock lock(mutex_);
    // Forgetting the key makes the next press count at once, however soon it follows.
    if (state == ShortcutState::released) {
      down_.erase(shortcut);
      return;
    }
    // A held key repeats its press; only the first one of a hold counts.
    const auto now = clock_->steady_now();
    auto [it, first] = down_.try_emplace(shortcut, now);
    // The gap is measured from the latest press, not the first. Presses at 0 s, 0.6 s and 1.5 s
    // are one hold, as the gaps are 0.6 and 0.9 s; one at 2.7 s, 1.2 s later, acts again. A lost
    // release therefore blocks a shortcut only briefly.
    const bool repeat = !first && now - it->second <= kRepeatWindow;
    // Updated for ignored repeats too; otherwise a key held for over a second would fire again.
    it->second = now;
    if (repeat) return;
  }
  if (shortcut.id() == j_.id() && shortcut == j_) {
    base::log::info(kTarget, "[SHORTCUTS] CmdOrCtrl+Shift+J pressed - toggling panel");
    on_j_();
  } else if (shortcut.id() == k_.id() && shortcut == k_) {
    base::log::info(kTarget, "[SHORTCUTS] CmdOrCtrl+Shift+K pressed - starting area capture");
    on_k_();
  }
}

namespace {

std::string label_of(const Shortcut& shortcut) {
  if (shortcut == ShortcutDispatch::j()) return kJLabel;
  if (shortcut == ShortcutDispatch::k()) return kKLabel;
  return shortcut.to_string();
}

void warn_refused(const std::string& label, const std::string& why, bool held_elsewhere) {
  if (held_elsewhere) {
    base::log::warn(
        kTarget,
        "[SHORTCUTS] Could not register {} - likely already bound by another application: {}",
        label, why);
  } else {
    base::log::warn(kTarget, "[SHORTCUTS] Could not register {}: {}", label, why);
  }
}

// Logs what the desktop made of the shortcuts and puts it on the board for the settings page.
void report(const shell::AppHandle& app, const shell::plugins::ShortcutsStatus& status,
            const std::vector<Shortcut>& registered, bool each) {
  using State = shell::plugins::ShortcutsStatus::State;
  // Nothing is known per shortcut yet; the status handler reports again once the desktop answers.
  // The pending state is still published below.
  if (status.state == State::pending) {
    base::log::info(kTarget,
                    "[SHORTCUTS] Global shortcuts asked of the desktop, which answers later");
  } else {
    // False during set-up, where register_shortcut has already logged each shortcut and a second
    // line would repeat it.
    if (each) {
      for (const Shortcut& s : registered) {
        if (std::find(status.bound.begin(), status.bound.end(), s) != status.bound.end()) {
          base::log::info(kTarget, "[SHORTCUTS] Registered {} through {}", label_of(s), status.via);
        } else if (auto refused = status.refused.find(s); refused != status.refused.end()) {
          warn_refused(label_of(s), refused->second, status.held_elsewhere.count(s) != 0);
        }
      }
    }
    if (status.bound.empty()) {
      base::log::warn(kTarget, "[SHORTCUTS] No global shortcut works on this desktop: {}",
                      status.reason);
    } else {
      base::log::info(kTarget, "[SHORTCUTS] Global shortcut registration complete");
    }
  }
  // The board is set before the event is sent, so a listener that reads it on hearing the event
  // finds the new status.
  auto json = shortcuts_status::to_json(status, registered);
  if (auto board = app.try_state<shortcuts_status::ShortcutsStatusBoard>()) board->set(json);
  (void)app.emit(shortcuts_status::kEvent, json);
}

}  // namespace

// Registers one shortcut and logs the outcome. A refusal is not returned, so one shortcut being
// taken does not stop the other or the start-up.
void register_shortcut(const shell::AppHandle& app, const Shortcut& shortcut,
                       const std::string& label) {
  auto plugin = app.try_state<shell::plugins::GlobalShortcuts>();
  base::Status<std::string> registered =
      plugin
          ? plugin->register_shortcut(shortcut)
          : base::Status<std::string>(base::Err(std::string("global shortcut plug-in not added")));
  if (!registered.ok()) {
    const auto status = plugin ? plugin->status() : std::nullopt;
    // A backend that reports a status says directly whether another program holds the keys;
    // without one, the wording of the error is the only clue.
    const bool held = status
                          ? status->held_elsewhere.count(shortcut) != 0
                          : registered.error().find("held by another program") != std::string::npos;
    warn_refused(label, registered.error(), held);
    return;
  }
  const auto status = plugin->status();
  // Success here means only that the request was accepted, so it must not be logged as registered.
  if (status && status->state == shell::plugins::ShortcutsStatus::State::pending) {
    base::log::info(kTarget, "[SHORTCUTS] Asked the desktop to bind {}", label);
    return;
  }
  if (status && !status->via.empty()) {
    base::log::info(kTarget, "[SHORTCUTS] Registered {} through {}", label, status->via);
  } else {
    base::log::info(kTarget, "[SHORTCUTS] Registered {}", label);
  }
}

// Fails only when the plug-in cannot be created or is already managed; refused shortcuts still
// give success and appear in the status. Handlers are set before registering, so that no early key
// press or answer is missed.
base::Status<std::string> setup_global_shortcuts(const shell::AppHandle& app,
                                                 const ShortcutsFactory& make_shortcuts,
                                                 const ActionsFactory& make_actions) {
  base::log::info(kTarget, "[SHORTCUTS] Registering global shortcuts");
  std::shared_ptr<shell::plugins::GlobalShortcuts> plugin = make_shortcuts();
  if (!plugin) return base::Err(std::string("global shortcut plug-in could not be created"));
  auto actions = std::make_shared<ShortcutActions>(make_actions(app));
  // Builds the callback for one shortcut. It only spawns a task, so the thread delivering the key
  // is not held up by a capture; the shared pointer keeps the actions alive until that task ends.
  auto start = [app, actions](bool capture) {
    return [app, actions, capture] {
      app.runtime().spawn([actions, capture] {
        if (capture) {
          screenshot_shortcut(*actions->windows, actions->handoff);
        } else {
          toggle_panel_shortcut(*actions->windows);
        }
      });
    };
  };
  auto dispatch = std::make_shared<ShortcutDispatch>(start(false), start(true));
  plugin->set_handler([dispatch](const Shortcut& s, ShortcutState st) { (*dispatch)(s, st); });
  const std::vector<Shortcut> registered = {ShortcutDispatch::j(), ShortcutDispatch::k()};
  plugin->set_description(ShortcutDispatch::j(), i18n::translate("shortcuts.toggle_panel"));
  plugin->set_description(ShortcutDispatch::k(), i18n::translate("shortcuts.screenshot"));
  // Later answers arrive here with news of individual shortcuts, hence the per-shortcut logging.
  plugin->set_status_handler([app, registered](const shell::plugins::ShortcutsStatus& status) {
    report(app, status, registered, true);
  });
  // Must come before register_shortcut, which finds the plug-in through the application's state.
  if (!app.manage(plugin))
    return base::Err(std::string("global shortcut plug-in is already added"));
  (void)app.manage(std::make_shared<shortcuts_status::ShortcutsStatusBoard>());
  register_shortcut(app, ShortcutDispatch::j(), kJLabel);
  register_shortcut(app, ShortcutDispatch::k(), kKLabel);
  shell::plugins::ShortcutsStatus status;
  // A backend with a status of its own is taken at its word; otherwise one is built from what was
  // registered. If only J was taken, bound holds J, the state is bound and the reason stays empty;
  // if neither was, the state is unavailable with a reason.
  if (auto known = plugin->status()) {
    status = *known;
  } else {
    // A backend whose registration is final: what it took is what works.
    for (const Shortcut& s : registered) {
      if (plugin->is_registered(s)) status.bound.push_back(s);
    }
    status.state = status.bound.empty() ? shell::plugins::ShortcutsStatus::State::unavailable
                                        : shell::plugins::ShortcutsStatus::State::bound;
    if (status.bound.empty()) status.reason = "the desktop took none of the shortcuts";
  }
  report(app, status, registered, false);
  return base::ok();
}

}  // namespace app_lib::global_shortcuts
