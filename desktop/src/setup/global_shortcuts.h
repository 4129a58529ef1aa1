// The two global shortcuts: Ctrl+Shift+J toggles the Ask panel and Ctrl+Shift+K takes an area
// screenshot for it, from whatever application has the keyboard.
//
// setup_global_shortcuts (a set-up step, UI thread) adds the global-shortcut plug-in (managed
// as shell::plugins::GlobalShortcuts) with one handler and registers J and K, each described
// in the user's language; a shortcut the desktop refuses is a warning and the other one still
// works. Every log line says what really happened: "Registered" only for a shortcut the desktop
// bound, "registration complete" only once one works, and otherwise why none does. What the
// desktop made of them goes to the settings page (commands/shortcuts_status.h), also when a
// desktop answers later. The
// handler starts one task on the runtime per press; a press of a shortcut that is already down
// (key auto-repeat while it is held) starts nothing until its release. So that a release the
// desktop never delivered cannot lock a shortcut, a press more than a second after the last
// press of the same hold counts as a new one.
//
// The J action hides a visible "main" when it is about to show the panel, then toggles the
// panel. The K flow hides "main", makes sure the panel is there, runs the capture on the
// blocking pool, and then hands the picture over (pending screenshot, "screenshot-ready",
// panel shown and expanded) or undoes what it changed. Both do nothing but log while the Ask
// panel is blocked (signed out, restricted, or no Container); the K flow checks again after
// preparing and at delivery, where a picture taken for a panel that became blocked is deleted.
//
// Log target "app_lib::setup::global_shortcuts". Thread-safety: the actions run in tasks of
// their own and touch windows only through ShortcutWindows, whose implementation carries window
// work out on the UI thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_config.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "services/screenshot_service.h"
#include "shell/plugins/global_shortcut.h"

namespace shell {
class AppHandle;
}

namespace app_lib::global_shortcuts {

inline constexpr const char* kTarget = "app_lib::setup::global_shortcuts";

// What the two actions do to the windows. Failures of the main-window operations are silent.
class ShortcutWindows {
 public:
  virtual ~ShortcutWindows() = default;
  // Not signed in, restricted by the feature flag, or no Container.
  virtual bool panel_blocked() = 0;
  virtual base::Result<bool, std::string> panel_visible() = 0;
  virtual bool panel_expanded() = 0;
  // Showing and expanding succeed without doing anything while the panel is blocked.
  virtual base::Status<std::string> show_panel() = 0;
  virtual base::Status<std::string> hide_panel() = 0;
  virtual base::Status<std::string> expand_panel() = 0;
  // Hides a visible panel, shows a hidden one collapsed.
  virtual base::Status<std::string> toggle_panel() = 0;
  // Whether "main" is visible; none when it does not exist. A failed query counts as false.
  virtual std::optional<bool> main_visible() = 0;
  virtual void hide_main() = 0;
  virtual void show_and_focus_main() = 0;
};

// Everything the K flow needs besides the windows.
struct CaptureHandoff {
  // Runs the capture on the blocking pool and waits; the error describes a failed job.
  std::function<base::Result<screenshot_service::CaptureOutcome, std::string>()> run_capture;
  std::function<void(std::string path)> set_pending_screenshot;
  // Emits "screenshot-ready" with the path to every window.
  std::function<base::Status<std::string>(const std::string& path)> emit_screenshot_ready;
};

struct ShortcutActions {
  std::shared_ptr<ShortcutWindows> windows;
  CaptureHandoff handoff;
};

// The J action.
void toggle_panel_shortcut(ShortcutWindows& windows);
// The K flow.
void screenshot_shortcut(ShortcutWindows& windows, const CaptureHandoff& handoff);
// Step 3 of the K flow: true when it showed the panel itself.
bool ensure_panel_visible(ShortcutWindows& windows);
void deliver_screenshot_to_panel(ShortcutWindows& windows, const CaptureHandoff& handoff,
                                 const std::string& path, bool main_was_hidden,
                                 bool panel_opened_for_capture);
void abort_capture_cleanup(ShortcutWindows& windows, bool main_was_hidden,
                           bool panel_opened_for_capture);

// The handler given to the plug-in: compares, logs and starts `on_j` / `on_k` (each expected
// to start a task and return). Thread-safe.
class ShortcutDispatch {
 public:
  // `clock`: for the repeat window; null means the system clock.
  ShortcutDispatch(std::function<void()> on_j, std::function<void()> on_k,
                   std::shared_ptr<const base::Clock> clock = nullptr);
  void operator()(const shell::plugins::Shortcut& shortcut, shell::plugins::ShortcutState state);

  static shell::plugins::Shortcut j();
  static shell::plugins::Shortcut k();

 private:
  const shell::plugins::Shortcut j_;
  const shell::plugins::Shortcut k_;
  const std::function<void()> on_j_;
  const std::function<void()> on_k_;
  const std::shared_ptr<const base::Clock> clock_;
  base::Mutex mutex_;
  // Shortcuts held down, with the time of their latest press (repeats included).
  std::map<shell::plugins::Shortcut, base::Clock::SteadyTime> down_ GUARDED_BY(mutex_);
};

// Builds the plug-in's backend (keybinder on an X11 display, a headless one otherwise).
using ShortcutsFactory = std::function<std::shared_ptr<shell::plugins::GlobalShortcuts>()>;
// Builds the actions for `app` (the window services, the capture, the pending slot, the event).
using ActionsFactory = std::function<ShortcutActions(const shell::AppHandle&)>;

// The set-up step. Error: the plug-in could not be added.
base::Status<std::string> setup_global_shortcuts(const shell::AppHandle& app,
                                                 const ShortcutsFactory& make_shortcuts,
                                                 const ActionsFactory& make_actions);

// The desktop's backend for this program (see shell::plugins::make_desktop_shortcuts), under its
// application id and name. Inline: only the program and its end-to-end tests link the desktop's
// backends.
inline std::shared_ptr<shell::plugins::GlobalShortcuts> make_desktop_shortcuts() {
  return shell::plugins::make_desktop_shortcuts(std::string(config::kBundleIdentifier),
                                                std::string(config::kProductName));
}

// Registers one shortcut through the managed plug-in; a refusal is logged as a warning, which
// blames another application only where another program holds the combination.
void register_shortcut(const shell::AppHandle& app, const shell::plugins::Shortcut& shortcut,
                       const std::string& label);

}  // namespace app_lib::global_shortcuts
