#include "commands/window.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app_config.h"
#include "base/log.h"
#include "commands/settings.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"

namespace app_lib {
namespace commands::window {
namespace {

namespace log = base::log;

std::optional<shell::Window> find(const shell::AppHandle& app, std::string_view label) {
  return app.window(std::string(label));
}

bool contains_origin(const shell::Monitor& m) {
  return m.position.x <= 0 && m.position.y <= 0 &&
         static_cast<std::int64_t>(m.position.x) + m.size.width > 0 &&
         static_cast<std::int64_t>(m.position.y) + m.size.height > 0;
}

double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

struct LogicalRect {
  double x, y, w, h;
};

LogicalRect logical(const shell::Monitor& m) {
  double s = m.scale_factor;
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

// The overlay's place on a monitor in logical pixels.
std::pair<double, double> place_on(const LogicalRect& r) {
  return {nan_max(r.x + r.w - kOverlayRightOffset, r.x + kOverlayMinMargin),
          nan_max(r.y + kOverlayTopFraction * r.h, r.y + kOverlayMinMargin)};
}

bool is_recording(const Container& container) {
  return container.recording_service->app_state()->recording_state->read()->is_recording;
}

// One refresh at a time, across the process: readings and the show or hide they lead to.
std::mutex& overlay_refresh_mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: may be held at exit
  return *mutex;
}

base::Status<std::string> set_overlay_shown(const shell::AppHandle& app, bool shown,
                                            const StoreOpener& settings) {
  if (shown) {
    log::info(kTarget, "Showing overlay window from command");
  } else {
    log::info(kTarget, "Hiding overlay window from command");
  }
  (void)settings::write(settings, settings::kOverlayEnabled, shown);
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));
  auto done = shown ? overlay->show() : overlay->hide();
  if (!done.ok()) {
    return base::Err((shown ? "Failed to show overlay window: " : "Failed to hide overlay window: ") +
                     done.error().to_string());
  }
  return base::ok();
}

CommandResult to_result(base::Status<std::string> status) {
  if (!status.ok()) return base::Err(std::move(status).error());
  return nlohmann::json(nullptr);
}

}  // namespace

std::int32_t sat(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(std::trunc(v));
}

std::optional<shell::Monitor> effective_primary(const std::optional<shell::Monitor>& reported,
                                                const std::vector<shell::Monitor>& all) {
  if (reported) return reported;
  if (all.empty()) return std::nullopt;
  for (const auto& m : all) {
    if (contains_origin(m)) return m;
  }
  return all.front();
}

OverlayPlacement overlay_placement(const shell::Monitor& primary,
                                   const std::optional<shell::Monitor>& current) {
  OverlayPlacement out;
  const double s = primary.scale_factor;
  const LogicalRect p = logical(primary);
  std::tie(out.logical_x, out.logical_y) = place_on(p);
  if (!current) {
    out.scale = s;
    out.scale_source = OverlayPlacement::ScaleSource::primary_no_current;
  } else if (current->position == primary.position) {
    out.scale = current->scale_factor;
    out.scale_source = OverlayPlacement::ScaleSource::current_same_as_primary;
  } else {
    out.scale = s;
    out.scale_source = OverlayPlacement::ScaleSource::primary_other_monitor;
  }
  const double k = out.scale;
  out.calculated = {sat(out.logical_x * k), sat(out.logical_y * k)};
  const std::int64_t px = out.calculated.x, py = out.calculated.y;
  out.valid = px >= static_cast<std::int64_t>(sat(p.x * k)) - kOverlayLeftTolerance &&
              px <= sat((p.x + p.w) * k) && py >= sat(p.y * k) && py <= sat((p.y + p.h) * k);
  out.target = out.calculated;
  if (!out.valid && current) {
    const double t = current->scale_factor;
    auto [fx, fy] = place_on(logical(*current));
    out.target = {sat(fx * t), sat(fy * t)};
    out.on_current_monitor = true;
  }
  return out;
}

PositionCheck check_read_back(shell::PhysicalPosition expected, shell::PhysicalPosition actual) {
  PositionCheck c;
  c.dx = std::llabs(static_cast<std::int64_t>(actual.x) - expected.x);
  c.dy = std::llabs(static_cast<std::int64_t>(actual.y) - expected.y);
  c.mismatch = c.dx > kOverlayVerifyTolerance || c.dy > kOverlayVerifyTolerance;
  return c;
}

std::string describe_monitors(const std::optional<shell::Monitor>& primary,
                              const std::optional<std::vector<shell::Monitor>>& all) {
  std::string text;
  if (primary) {
    text += fmt::format("Primary Monitor: {}x{} at ({}, {})\n", primary->size.width,
                        primary->size.height, primary->position.x, primary->position.y);
  }
  if (all) {
    text += fmt::format("Available Monitors: {}\n", all->size());
    std::size_t i = 1;
    for (const auto& m : *all) {
      text += fmt::format("Monitor {}: {}x{} at ({}, {})\n", i++, m.size.width, m.size.height,
                          m.position.x, m.position.y);
    }
  }
  return text;
}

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

base::Result<bool, std::string> check_main_window_focused(const shell::AppHandle& app) {
  auto main = find(app, config::kMainWindow);
  if (!main) return false;
  auto focused = main->is_focused();
  if (!focused.ok()) {
    return base::Err(fmt::format("Failed to check window focus: {}", focused.error().to_string()));
  }
  return *focused;
}

base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app,
                                                     Container& container,
                                                     const StoreOpener& settings) {
  std::lock_guard serial(overlay_refresh_mutex());
  const bool enabled = settings::read_overlay_enabled(settings);
  const bool recording = is_recording(container);
  auto focus = check_main_window_focused(app);
  const bool focused = focus.ok() && *focus;
  const bool visible = enabled && recording && !focused;
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));
  if (visible) {
    if (auto shown = overlay->show(); !shown.ok()) {
      return base::Err(fmt::format("Failed to show overlay window: {}", shown.error().to_string()));
    }
    log::info(kTarget,
              "Overlay shown - overlay enabled: {}, recording active: {}, main window focused: {}",
              enabled, recording, focused);
    return base::ok();
  }
  if (auto hidden = overlay->hide(); !hidden.ok()) {
    return base::Err(fmt::format("Failed to hide overlay window: {}", hidden.error().to_string()));
  }
  return base::ok();
}

base::Status<std::string> apply_overlay_default_position(const shell::AppHandle& app) {
  log::info(kTarget, "🔄 [OVERLAY POSITIONING] Setting overlay to default position");
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));

  auto position = overlay->outer_position();
  shell::PhysicalPosition at = position.ok() ? *position : shell::PhysicalPosition{0, 0};
  log::info(kTarget, "🔍 [OVERLAY DEBUG] Current overlay position: ({}, {})", at.x, at.y);

  auto current_query = overlay->current_monitor();
  std::optional<shell::Monitor> current = current_query.ok() ? *current_query : std::nullopt;
  if (current) {
    auto r = logical(*current);
    log::info(kTarget, "🔍 [OVERLAY DEBUG] Current monitor: {}x{} at ({}, {}), scale: {}", r.w, r.h,
              r.x, r.y, current->scale_factor);
  }
  auto all_query = overlay->available_monitors();
  std::vector<shell::Monitor> all = all_query.ok() ? *all_query : std::vector<shell::Monitor>{};
  log::info(kTarget, "🔍 [OVERLAY DEBUG] Available monitors: {}", all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto r = logical(all[i]);
    log::info(kTarget, "🔍 [OVERLAY DEBUG] Monitor {}: {}x{} at ({}, {}), scale: {}", i, r.w, r.h,
              r.x, r.y, all[i].scale_factor);
  }

  auto primary_query = overlay->primary_monitor();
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
  const auto plan = overlay_placement(*primary, current);
  log::info(kTarget,
            "🔄 [OVERLAY POSITIONING] Calculated logical position: ({}, {}) on primary monitor {}x{} "
            "at ({}, {})",
            plan.logical_x, plan.logical_y, p.w, p.h, p.x, p.y);
  switch (plan.scale_source) {
    case OverlayPlacement::ScaleSource::primary_no_current:
      log::info(kTarget, "🔍 [OVERLAY POSITIONING] No current monitor detected, using primary scale factor");
      break;
    case OverlayPlacement::ScaleSource::current_same_as_primary:
      log::info(kTarget, "🔍 [OVERLAY POSITIONING] Overlay on same monitor as primary, using current scale factor");
      break;
    case OverlayPlacement::ScaleSource::primary_other_monitor:
      log::info(kTarget,
                "🔍 [OVERLAY POSITIONING] Overlay on different monitor than primary, using primary "
                "scale factor for position");
      break;
  }
  log::info(kTarget, "🔄 [OVERLAY POSITIONING] Final physical position: ({}, {}) using scale factor: {}",
            plan.calculated.x, plan.calculated.y, plan.scale);
  if (!plan.valid) {
    log::error(kTarget, "❌ [OVERLAY POSITIONING] Invalid calculated position: ({}, {}), using fallback",
               plan.calculated.x, plan.calculated.y);
  }
  if (plan.on_current_monitor) {
    log::info(kTarget, "🔄 [OVERLAY POSITIONING] Using fallback position on current monitor: ({}, {})",
              plan.target.x, plan.target.y);
    if (auto set = overlay->set_position(plan.target); !set.ok()) {
      return base::Err(fmt::format("Failed to set overlay fallback position: {}", set.error().to_string()));
    }
    if (auto read = overlay->outer_position(); read.ok()) {
      log::info(kTarget, "🔍 [OVERLAY POSITIONING VERIFY] Actual fallback position after setting: ({}, {})",
                read->x, read->y);
    }
    return base::ok();
  }
  if (auto set = overlay->set_position(plan.target); !set.ok()) {
    return base::Err(fmt::format("Failed to set overlay position: {}", set.error().to_string()));
  }
  auto read = overlay->outer_position();
  if (!read.ok()) return base::ok();
  log::info(kTarget, "🔍 [OVERLAY POSITIONING VERIFY] Actual position after setting: ({}, {})", read->x,
            read->y);
  auto check = check_read_back(plan.target, *read);
  if (check.mismatch) {
    log::error(kTarget,
               "❌ [OVERLAY POSITIONING VERIFY] Position mismatch! Expected: ({}, {}), Got: ({}, {}), "
               "Diff: ({}, {})",
               plan.target.x, plan.target.y, read->x, read->y, check.dx, check.dy);
  }
  return base::ok();
}

CommandResult get_current_window_label(const shell::Invoke& invoke) {
  return nlohmann::json(invoke.window_label);
}

CommandResult is_main_window_focused(const shell::AppHandle& app) {
  auto focused = check_main_window_focused(app);
  if (!focused.ok()) return base::Err(std::move(focused).error());
  return nlohmann::json(*focused);
}

CommandResult is_window_visible(const shell::AppHandle& app) {
  auto main = find(app, config::kMainWindow);
  if (!main) return nlohmann::json(false);
  auto visible = main->is_visible();
  if (!visible.ok()) {
    return base::Err(fmt::format("Failed to check window visibility: {}", visible.error().to_string()));
  }
  return nlohmann::json(*visible);
}

CommandResult hide_main_window(const shell::AppHandle& app) {
  log::info(kTarget, "Hiding main window from command");
  auto main = find(app, config::kMainWindow);
  if (!main) return base::Err(std::string("Main window not found"));
  if (auto hidden = main->hide(); !hidden.ok()) {
    return base::Err(fmt::format("Failed to hide window: {}", hidden.error().to_string()));
  }
  return nlohmann::json(nullptr);
}

CommandResult show_main_window(const shell::AppHandle& app) {
  return to_result(surface_main_window(app));
}

CommandResult get_monitor_info(const shell::AppHandle& app) {
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));
  auto primary = overlay->primary_monitor();
  auto all = overlay->available_monitors();
  return nlohmann::json(describe_monitors(primary.ok() ? *primary : std::nullopt,
                                          all.ok() ? std::optional(*all) : std::nullopt));
}

CommandResult is_overlay_window_visible(const shell::AppHandle& app) {
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return nlohmann::json(false);
  auto visible = overlay->is_visible();
  if (!visible.ok()) {
    return base::Err(
        fmt::format("Failed to check overlay window visibility: {}", visible.error().to_string()));
  }
  return nlohmann::json(*visible);
}

CommandResult show_overlay_window(const shell::AppHandle& app, const StoreOpener& settings) {
  return to_result(set_overlay_shown(app, true, settings));
}

CommandResult hide_overlay_window(const shell::AppHandle& app, const StoreOpener& settings) {
  return to_result(set_overlay_shown(app, false, settings));
}

}  // namespace commands::window

void register_window_commands(Dispatcher& d) {
  namespace w = commands::window;
  d.add("get_current_window_label", [](const CommandCall& c) { return w::get_current_window_label(c.invoke); });
  d.add("is_main_window_focused", [](const CommandCall& c) { return w::is_main_window_focused(c.app); });
  d.add("is_window_visible", [](const CommandCall& c) { return w::is_window_visible(c.app); });
  d.add("hide_main_window", [](const CommandCall& c) { return w::hide_main_window(c.app); });
  d.add("show_main_window", [](const CommandCall& c) { return w::show_main_window(c.app); });
  d.add("get_monitor_info", [](const CommandCall& c) { return w::get_monitor_info(c.app); });
  d.add("update_overlay_visibility", [](const CommandCall& c) -> CommandResult {
    if (auto s = w::refresh_overlay_visibility(c.app, *c.container, settings_store(c.app)); !s.ok()) {
      return base::Err(std::move(s).error());
    }
    return nlohmann::json(nullptr);
  });
  d.add("set_overlay_to_default_position", [](const CommandCall& c) -> CommandResult {
    if (auto s = w::apply_overlay_default_position(c.app); !s.ok()) return base::Err(std::move(s).error());
    return nlohmann::json(nullptr);
  });
  d.add("is_overlay_window_visible", [](const CommandCall& c) { return w::is_overlay_window_visible(c.app); });
  d.add("hide_overlay_window",
        [](const CommandCall& c) { return w::hide_overlay_window(c.app, settings_store(c.app)); });
  d.add("show_overlay_window",
        [](const CommandCall& c) { return w::show_overlay_window(c.app, settings_store(c.app)); });
}

}  // namespace app_lib
