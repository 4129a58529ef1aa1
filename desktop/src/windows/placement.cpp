/*
 * Turns monitor records into a pixel position for the overlay and checks afterwards where it
 * landed. overlay_placement converts the primary monitor to logical pixels, picks a spot there,
 * scales it back to physical pixels through sat and turns to the current monitor when the spot
 * falls outside the primary one. effective_primary chooses a primary when the display names none.
 * Nothing here keeps state, so the functions need no order of calls.
 */
#include "windows/placement.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <utility>

namespace app_lib::windows {
namespace {

// The right and bottom edges are exclusive: a monitor at x = -1920 with width 1920 ends at 0 and
// does not contain the origin. The sums are taken in 64 bits so that they cannot overflow.
bool contains_origin(const shell::Monitor& m) {
  return m.position.x <= 0 && m.position.y <= 0 &&
         static_cast<std::int64_t>(m.position.x) + m.size.width > 0 &&
         static_cast<std::int64_t>(m.position.y) + m.size.height > 0;
}

// A NaN operand loses to the other one; only two NaNs give NaN, which sat later turns into 0.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

// The overlay's place on a monitor in logical pixels.
std::pair<double, double> place_on(const LogicalRect& r) {
  // A 1920x1080 monitor at (0, 0) with scale 1 gives (1800, 270). The margin wins for x below 140
  // logical pixels of width and for y below 80 of height.
  return {nan_max(r.x + r.w - kOverlayRightOffset, r.x + kOverlayMinMargin),
          nan_max(r.y + kOverlayTopFraction * r.h, r.y + kOverlayMinMargin)};
}

}  // namespace

LogicalRect logical(const shell::Monitor& m) {
  double s = m.scale_factor;
  return {m.position.x / s, m.position.y / s, m.size.width / s, m.size.height / s};
}

std::int32_t sat(double v) {
  if (std::isnan(v)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined in C++.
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
  // List order decides when several monitors overlap at the origin.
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
    // Equal positions stand for the same monitor here; the current record's scale factor then
    // takes precedence over the primary's.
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
  // Both sides are scaled by the same factor, so the test holds whichever one was chosen. The left
  // edge is widened to 64 bits before the slack is subtracted.
  out.valid = px >= static_cast<std::int64_t>(sat(p.x * k)) - kOverlayLeftTolerance &&
              px <= sat((p.x + p.w) * k) && py >= sat(p.y * k) && py <= sat((p.y + p.h) * k);
  out.target = out.calculated;
  if (!out.valid && current) {
    // The fallback uses the current monitor's own factor in both directions, not the one chosen
    // above.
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
  // A difference of exactly 10 on an axis still passes; 11 is a mismatch.
  c.mismatch = c.dx > kOverlayVerifyTolerance || c.dy > kOverlayVerifyTolerance;
  return c;
}

std::string describe_monitors(const std::optional<shell::Monitor>& primary,
                              const std::optional<std::vector<shell::Monitor>>& all) {
  // An absent argument leaves out its section, while an empty list still prints a count of 0.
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

}  // namespace app_lib::windows
