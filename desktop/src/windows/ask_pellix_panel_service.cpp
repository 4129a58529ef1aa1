/*
 * Places, sizes, shows and hides the floating panel and keeps its expanded flag. The window is
 * looked up by name whenever it is needed, so no handle is kept between calls. Placement follows
 * one path: find_source_monitor() picks a monitor, panel_position() turns it into a logical
 * corner, and apply_panel_geometry() moves the window there. show() runs init() first and prefers
 * the monitor of the main window, while set_expanded() and reposition() go by the monitor the
 * panel is on.
 */
#include "windows/ask_pellix_panel_service.h"

#include <atomic>
#include <cmath>

#include "app_config.h"
#include "base/log.h"
#include "windows/placement.h"

namespace app_lib {

namespace log = base::log;
using Status = base::Status<std::string>;

namespace ask_pellix_panel_service {
namespace {

const std::string kPanel(config::kAskPanelWindow);
const std::string kMain(config::kMainWindow);

Status not_found() { return base::Err(std::string("Ask Pellix panel window not found")); }

// Runs as a posted task with no caller waiting for a result, so failures can only be logged.
void init_panel_on_main_thread(const shell::AppHandle& app) {
  auto window = app.window(kPanel);
  if (!window) {
    log::error(kTarget, "[ASK PELLIX PANEL WIN] Window not found during init");
    return;
  }
  if (auto on_top = window->set_always_on_top(true); !on_top.ok()) {
    log::error(kTarget, "[ASK PELLIX PANEL WIN] Failed to set always on top: {}",
               on_top.error().to_string());
  }
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Panel window initialized");
}

// Falls back to the primary monitor only when the lookup succeeds but names no monitor; a failed
// lookup is returned as an error at once. If the list of monitors can't be read,
// effective_primary() gets an empty list and has just the reported primary to go by.
base::Result<shell::Monitor, std::string> find_source_monitor(const shell::Window& window) {
  auto current = window.current_monitor();
  if (!current.ok())
    return base::Err("Failed to get current monitor: " + current.error().to_string());
  if (*current) return **current;
  auto primary = window.primary_monitor();
  if (primary.ok()) {
    auto all = window.available_monitors();
    if (auto chosen =
            windows::effective_primary(*primary, all.ok() ? *all : std::vector<shell::Monitor>{})) {
      return *chosen;
    }
  }
  return base::Err(std::string("No monitor found"));
}

// Moves the window but leaves its size alone: `expanded` only selects the size used to compute the
// corner, so a caller changing state must also call set_size().
Status apply_panel_geometry(const shell::Window& panel, const shell::Monitor& monitor,
                            bool expanded) {
  auto at = panel_position(monitor, expanded);
  if (auto set = panel.set_position(at); !set.ok()) {
    return base::Err("Failed to set position: " + set.error().to_string());
  }
  return base::ok();
}

Status position_panel(const shell::Window& window, bool expanded) {
  auto monitor = find_source_monitor(window);
  if (!monitor.ok()) return base::Err(monitor.error());
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Positioning at right edge, expanded={}", expanded);
  return apply_panel_geometry(window, *monitor, expanded);
}

}  // namespace

shell::LogicalPosition panel_position(const shell::Monitor& monitor, bool expanded) {
  // A zero, negative, infinite or NaN scale counts as 1.0, since dividing by it would give a
  // meaningless position.
  const double s = (std::isfinite(monitor.scale_factor) && monitor.scale_factor > 0)
                       ? monitor.scale_factor
                       : 1.0;
  const auto size = panel_size(expanded);
  const double px = monitor.position.x, py = monitor.position.y;
  const double mw = monitor.size.width, mh = monitor.size.height;
  // A 2880 x 1620 monitor at (0, 0) with scale 1.5 is 1920 x 1080 logical. Collapsed, 56 x 56 with
  // margins 16 and 96, the corner is (1848, 928); expanded, 400 x 600, it is (1504, 384).
  return {((px / s + mw / s) - size.width) - config::kAskPanelRightMargin,
          ((py / s + mh / s) - size.height) - config::kAskPanelBottomMargin};
}

std::shared_ptr<AskPellixPanelService> of(const shell::AppHandle& app) {
  return app.try_state<AskPellixPanelService>();
}

}  // namespace ask_pellix_panel_service

namespace ps = ask_pellix_panel_service;
using ps::kTarget;

Status DesktopAskPellixPanelService::init(const shell::AppHandle& app) {
  if (window_initialized_.load()) return base::ok();
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Initializing panel window...");
  // The task holds its own copy of `app`, because the caller's reference may be gone by the time
  // it runs.
  if (!app.post([app] { ps::init_panel_on_main_thread(app); })) {
    const std::string why = shell::Error::ui_thread_gone().to_string();
    log::error(kTarget, "[ASK PELLIX PANEL WIN] Failed to dispatch init to main thread: {}", why);
    return base::Err("Failed to dispatch init: " + why);
  }
  // Set only after a successful post, so it records that the set-up was dispatched, not that it
  // has finished.
  window_initialized_.store(true);
  return base::ok();
}

Status DesktopAskPellixPanelService::show(const shell::AppHandle& app) {
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Showing panel");
  if (auto inited = init(app); !inited.ok()) return inited;
  auto panel = app.window(ps::kPanel);
  if (!panel) return ps::not_found();
  // With a main window present, a failure to find its monitor ends the call; the panel's own
  // monitor is used only when there is no main window.
  if (auto main = app.window(ps::kMain)) {
    auto monitor = ps::find_source_monitor(*main);
    if (!monitor.ok()) return base::Err(monitor.error());
    log::info(kTarget, "[ASK PELLIX PANEL WIN] Positioning on source monitor, expanded={}", false);
    if (auto placed = ps::apply_panel_geometry(*panel, *monitor, false); !placed.ok())
      return placed;
  } else if (auto placed = ps::position_panel(*panel, false); !placed.ok()) {
    return placed;
  }
  if (auto sized = panel->set_size(ps::panel_size(false)); !sized.ok()) {
    return base::Err("Failed to set panel size: " + sized.error().to_string());
  }
  // Stored once the collapsed size is applied and before show(), so the flag matches the window's
  // size even if showing it fails.
  expanded_.store(false);
  if (auto shown = panel->show(); !shown.ok()) {
    return base::Err("Failed to show panel: " + shown.error().to_string());
  }
  (void)app.emit(ps::kShowEvent, nullptr);
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Panel shown (collapsed)");
  return base::ok();
}

Status DesktopAskPellixPanelService::hide(const shell::AppHandle& app) {
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Hiding panel");
  auto panel = app.window(ps::kPanel);
  if (!panel) return ps::not_found();
  if (auto hidden = panel->hide(); !hidden.ok()) {
    return base::Err("Failed to hide panel: " + hidden.error().to_string());
  }
  return base::ok();
}

// A missing panel counts as not visible, so toggle() then takes the show() path and reports the
// error from there. A hidden panel comes back collapsed, whatever its state was before.
Status DesktopAskPellixPanelService::toggle(const shell::AppHandle& app) {
  auto visible = is_visible(app);
  if (!visible.ok()) return base::Err(visible.error());
  return *visible ? hide(app) : show(app);
}

base::Result<bool, std::string> DesktopAskPellixPanelService::is_visible(
    const shell::AppHandle& app) {
  auto panel = app.window(ps::kPanel);
  if (!panel) return false;
  auto visible = panel->is_visible();
  if (!visible.ok()) return base::Err("Failed to check visibility: " + visible.error().to_string());
  return *visible;
}

bool DesktopAskPellixPanelService::is_expanded() { return expanded_.load(); }

Status DesktopAskPellixPanelService::set_expanded(const shell::AppHandle& app, bool expanded) {
  log::info(kTarget, "[ASK PELLIX PANEL WIN] Setting expanded: {}", expanded);
  auto panel = app.window(ps::kPanel);
  if (!panel) return ps::not_found();
  if (auto placed = ps::position_panel(*panel, expanded); !placed.ok()) return placed;
  if (auto sized = panel->set_size(ps::panel_size(expanded)); !sized.ok()) {
    return base::Err("Failed to resize panel: " + sized.error().to_string());
  }
  // Reached only when both the move and the resize succeeded; an earlier failure leaves the old
  // flag and emits no event.
  expanded_.store(expanded);
  (void)app.emit(ps::kExpandedEvent, expanded);
  return base::ok();
}

// Neither resizes the panel nor touches expanded_, so `expanded` has to match the size the panel
// has now, or the margins come out wrong.
Status DesktopAskPellixPanelService::reposition(const shell::AppHandle& app, bool expanded) {
  auto panel = app.window(ps::kPanel);
  if (!panel) return ps::not_found();
  return ps::position_panel(*panel, expanded);
}

// Records nothing: show() does not wait for this signal.
void DesktopAskPellixPanelService::mark_ready() {
  log::info(kTarget, "[ASK PELLIX PANEL WIN] React component signalled ready");
}

}  // namespace app_lib
