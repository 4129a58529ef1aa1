/*
 * Connects the global-shortcut actions to the running application without keeping that application
 * alive. Each call locks a weak reference to the application core, wraps it in a short-lived
 * AppHandle and looks up the window or service it needs, so a shortcut that fires after the end
 * finds nothing and falls back to a quiet result or an error. Ask panel calls go through the
 * window services, while calls for the main window go straight to its shell window.
 */
#include "setup/shortcut_windows.h"

#include "app_config.h"
#include "commands/blocking.h"
#include "commands/screenshot.h"
#include "container.h"
#include "services/app_state.h"
#include "shell/app.h"

namespace app_lib::global_shortcuts {
namespace {

class ProgramWindows final : public ShortcutWindows {
 public:
  ProgramWindows(const shell::AppHandle& app, std::shared_ptr<WindowServices> services)
      : core_(app.core()), services_(std::move(services)) {}

  // A missing application or Container counts as blocked, which turns show, expand and toggle into
  // no-ops instead of letting them reach for state that is gone.
  bool panel_blocked() override {
    auto a = app();
    if (!a) return true;
    auto container = a->try_state<Container>();
    return !container || container->app_state->ask_pellix_panel_blocked();
  }
  // Absence is an error here, not false, so a caller can tell a hidden panel from having no
  // application to ask.
  base::Result<bool, std::string> panel_visible() override {
    auto s = services();
    if (!s) return base::Err(std::string("application gone"));
    return s->is_ask_panel_visible();
  }
  bool panel_expanded() override {
    auto s = services();
    return s && s->is_ask_panel_expanded();
  }
  base::Status<std::string> show_panel() override {
    if (panel_blocked()) return base::ok();
    auto s = services();
    return s ? s->show_ask_panel() : base::ok();
  }
  // Does not test panel_blocked, so a panel that is already open can still be closed once blocking
  // begins.
  base::Status<std::string> hide_panel() override {
    auto s = services();
    return s ? s->hide_ask_panel() : base::ok();
  }
  base::Status<std::string> expand_panel() override {
    if (panel_blocked()) return base::ok();
    auto s = services();
    return s ? s->set_ask_panel_expanded(true) : base::ok();
  }
  // While blocked, this neither shows nor hides. A failed visibility query counts as hidden and
  // leads to show_panel, which checks the block again.
  base::Status<std::string> toggle_panel() override {
    if (panel_blocked()) return base::ok();
    auto visible = panel_visible();
    if (visible.ok() && *visible) return hide_panel();
    return show_panel();
  }
  // Nothing means there is no main window; false means it is hidden or its visibility could not be
  // read.
  std::optional<bool> main_visible() override {
    auto main = main_window();
    if (!main) return std::nullopt;
    auto visible = main->is_visible();
    return visible.ok() && *visible;
  }
  void hide_main() override {
    if (auto main = main_window()) (void)main->hide();
  }
  void show_and_focus_main() override {
    if (auto main = main_window()) {
      (void)main->show();
      (void)main->set_focus();
    }
  }

 private:
  std::optional<shell::AppHandle> app() const {
    auto core = core_.lock();
    if (!core) return std::nullopt;
    return shell::AppHandle(std::move(core));
  }
  // Services passed at construction win; otherwise they are looked up on every call. The result
  // may be null, so each caller tests it.
  std::shared_ptr<WindowServices> services() const {
    if (services_) return services_;
    auto a = app();
    return a ? window_services(*a) : nullptr;
  }
  std::optional<shell::Window> main_window() const {
    auto a = app();
    if (!a) return std::nullopt;
    return a->window(std::string(config::kMainWindow));
  }

  // Weak: the actions live in the application's own state.
  const std::weak_ptr<shell::detail::AppCore> core_;
  const std::shared_ptr<WindowServices> services_;
};

}  // namespace

std::shared_ptr<ShortcutWindows> make_shortcut_windows(const shell::AppHandle& app,
                                                       std::shared_ptr<WindowServices> services) {
  return std::make_shared<ProgramWindows>(app, std::move(services));
}

ShortcutActions make_shortcut_actions(const shell::AppHandle& app,
                                      std::shared_ptr<WindowServices> services) {
  ShortcutActions actions;
  actions.windows = make_shortcut_windows(app, std::move(services));
  std::weak_ptr<shell::detail::AppCore> weak = app.core();
  // Each action below copies this lambda and holds only the weak reference; a strong handle exists
  // just for the length of a call.
  auto with_app = [weak]() -> std::optional<shell::AppHandle> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    return shell::AppHandle(std::move(core));
  };
  actions.handoff.run_capture =
      [with_app]() -> base::Result<screenshot_service::CaptureOutcome, std::string> {
    auto a = with_app();
    if (!a) return base::Err(std::string("the application has ended"));
    // The task captures its own AppHandle copy, which keeps the core alive for as long as the task
    // exists.
    return run_blocking(a->runtime(),
                        [app = *a] { return screenshot_service::run_capture_task(app); });
  };
  actions.handoff.set_pending_screenshot = [with_app](std::string path) {
    if (auto a = with_app()) screenshot::set_pending_screenshot(*a, std::move(path));
  };
  actions.handoff.emit_screenshot_ready =
      [with_app](const std::string& path) -> base::Status<std::string> {
    auto a = with_app();
    if (!a) return base::Err(std::string("the application has ended"));
    auto emitted = a->emit("screenshot-ready", nlohmann::json(path));
    if (!emitted.ok()) return base::Err(emitted.error().to_string());
    return base::ok();
  };
  return actions;
}

}  // namespace app_lib::global_shortcuts
