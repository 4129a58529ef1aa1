/*
 * Carries out the shared operations on "main" and the overlay and turns shell errors into the
 * texts callers receive. The overlay placement reads the window's position and the monitors, lets
 * the placement functions compute a plan, moves the window once and reads the position back. Of
 * these queries only a failed one for the primary monitor changes the course by itself; the others
 * fall back to empty values. Much of the code only logs the steps, so that a wrong position can be
 * traced from the log.
 */
#include "windows/window_operations.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "app_config.h"
#include "base/log.h"
#include "windows/placement.h"

namespace app_lib::windows {
namespace {

namespace log = base::log;

std::optional<shell::Window> find(const shell::AppHandle& app, std::string_view label) {
  return app.window(std::string(label));
}

}  // namespace

// Show, focus and event follow in this order, and a failure of the first two ends the call. After
// a failed focus the window is therefore already shown, but the event is not emitted.
base::Status<std::string> surface_main_window(const shell::AppHandle& app) {
  log::info(kTarget, "Showing main window from command");
  auto main = find(app, config::kMainWindow);
  if (!main) return base::Err(std::string("Main window not found"));
  if (auto shown = main->show(); !shown.ok()) {
    return base::Err(fmt::format("Failed to show window: {}", shown.error().to_string()));
  }
  if (auto focused = main->set_focus(); !focused.ok()) {
    return base::Err(fmt::format("Failed to focus window: {}", focused.error().to_string()));
  }
  if (auto emitted = app.emit(kMainWindowShownEvent, nullptr); !emitted.ok()) {
    log::error(kTarget, "Failed to emit main window shown event: {}", emitted.error().to_string());
  }
  return base::ok();
}

// A missing window is a plain "not focused", while a failed query is an error, so a caller can
// tell the two apart.
base::Result<bool, std::string> check_main_window_focused(const shell::AppHandle& app) {
  auto main = find(app, config::kMainWindow);
  if (!main) return false;
  auto focused = main->is_focused();
  if (!focused.ok()) {
    return base::Err(fmt::format("Failed to check window focus: {}", focused.error().to_string()));
  }
  return *focused;
}

// Success means that the shell accepted a move, not that the window ended up at the target: a
// differing read-back is only logged.
base::Status<std::string> apply_overlay_default_position(const shell::AppHandle& app) {
  log::info(kTarget, "🔄 [OVERLAY POSITIONING] Setting overlay to default position");
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));

  auto position = overlay->outer_position();
  // The zero position stands in for a failed query and is used for the log line only, not for the
  // placement.
  shell::PhysicalPosition at = position.ok() ? *position : shell::PhysicalPosition{0, 0};
  log::info(kTarget, "🔍 [OVERLAY DEBUG] Current overlay position: ({}, {})", at.x, at.y);

  auto current_query = overlay->current_monitor();
  // A failed query and a window on no monitor both become "none", which overlay_placement accepts.
  std::optional<shell::Monitor> current = current_query.ok() ? *current_query : std::nullopt;
  if (current) {
    auto r = logical(*current);
    log::info(kTarget, "🔍 [OVERLAY DEBUG] Current monitor: {}x{} at ({}, {}), scale: {}", r.w, r.h,
              r.x, r.y, current->scale_factor);
  }
  auto all_query = overlay->available_monitors();
  // A failed query gives an empty list; effective_primary then has only the primary query's answer
  // to work with.
  std::vector<shell::Monitor> all = all_query.ok() ? *all_query : std::vector<shell::Monitor>{};
  log::info(kTarget, "🔍 [OVERLAY DEBUG] Available monitors: {}", all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto r = logical(all[i]);
    log::info(kTarget, "🔍 [OVERLAY DEBUG] Monitor {}: {}x{} at ({}, {}), scale: {}", i, r.w, r.h,
              r.x, r.y, all[i].scale_factor);
  }

  auto primary_query = overlay->primary_monitor();
  // A failed query differs from one that answers "no primary". Here nothing is known about the
  // monitors, so the overlay goes to a fixed position; in the other case effective_primary still
  // gets the monitor list, and only if it finds none is an error returned.
  if (!primary_query.ok()) {
    log::info(kTarget, "Monitor detection failed, using fallback positioning");
    if (auto set = overlay->set_position(kOverlayDetectionFallbackPosition); !set.ok()) {
      return base::Err(fmt::format("Failed to set overlay position: {}", set.error().to_string()));
    }
    return base::ok();
  }
  auto primary = effective_primary(*primary_query, all);
  if (!primary) return base::Err(std::string("No primary monitor found"));

  const auto p = logical(*primary);
  log::info(kTarget, "✅ [OVERLAY POSITIONING] Primary monitor: {}x{} at ({}, {}), scale: {}", p.w,
            p.h, p.x, p.y, primary->scale_factor);
  // The plan holds every decision: the scale, the calculated position, whether that is valid, and
  // the target that is really set. The rest of the function carries it out and logs it.
  const auto plan = overlay_placement(*primary, current);
  log::info(
      kTarget,
      "🔄 [OVERLAY POSITIONING] Calculated logical position: ({}, {}) on primary monitor {}x{} "
      "at ({}, {})",
      plan.logical_x, plan.logical_y, p.w, p.h, p.x, p.y);
  // Only explains the choice in the log; plan.scale is already settled, so a new case here changes
  // no position.
  switch (plan.scale_source) {
    case OverlayPlacement::ScaleSource::primary_no_current:
      log::info(kTarget,
                "🔍 [OVERLAY POSITIONING] No current monitor detected, using primary scale factor");
      break;
    case OverlayPlacement::ScaleSource::current_same_as_primary:
      log::info(
          kTarget,
          "🔍 [OVERLAY POSITIONING] Overlay on same monitor as primary, using current scale factor");
      break;
    case OverlayPlacement::ScaleSource::primary_other_monitor:
      log::info(kTarget,
                "🔍 [OVERLAY POSITIONING] Overlay on different monitor than primary, using primary "
                "scale factor for position");
      break;
  }
  log::info(kTarget,
            "🔄 [OVERLAY POSITIONING] Final physical position: ({}, {}) using scale factor: {}",
            plan.calculated.x, plan.calculated.y, plan.scale);
  // Does not return: the moves below use plan.target, and plan.calculated appears only in log
  // lines.
  if (!plan.valid) {
    log::error(kTarget,
               "❌ [OVERLAY POSITIONING] Invalid calculated position: ({}, {}), using fallback",
               plan.calculated.x, plan.calculated.y);
  }
  // A branch of its own because its error text names the fallback and its read-back is logged
  // without being compared with the target.
  if (plan.on_current_monitor) {
    log::info(kTarget,
              "🔄 [OVERLAY POSITIONING] Using fallback position on current monitor: ({}, {})",
              plan.target.x, plan.target.y);
    if (auto set = overlay->set_position(plan.target); !set.ok()) {
      return base::Err(
          fmt::format("Failed to set overlay fallback position: {}", set.error().to_string()));
    }
    if (auto read = overlay->outer_position(); read.ok()) {
      log::info(kTarget,
                "🔍 [OVERLAY POSITIONING VERIFY] Actual fallback position after setting: ({}, {})",
                read->x, read->y);
    }
    return base::ok();
  }
  if (auto set = overlay->set_position(plan.target); !set.ok()) {
    return base::Err(fmt::format("Failed to set overlay position: {}", set.error().to_string()));
  }
  auto read = overlay->outer_position();
  // The move has already been accepted, so a failed read-back only skips the comparison.
  if (!read.ok()) return base::ok();
  log::info(kTarget, "🔍 [OVERLAY POSITIONING VERIFY] Actual position after setting: ({}, {})",
            read->x, read->y);
  // A window manager may put a window elsewhere than asked. A mismatch is logged with its distance
  // and not retried.
  auto check = check_read_back(plan.target, *read);
  if (check.mismatch) {
    log::error(
        kTarget,
        "❌ [OVERLAY POSITIONING VERIFY] Position mismatch! Expected: ({}, {}), Got: ({}, {}), "
        "Diff: ({}, {})",
        plan.target.x, plan.target.y, read->x, read->y, check.dx, check.dy);
  }
  return base::ok();
}

}  // namespace app_lib::windows
