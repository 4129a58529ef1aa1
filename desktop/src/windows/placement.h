// The placement math of the windows: which monitor counts as primary, where the overlay goes
// and whether it landed there, and the monitor description of get_monitor_info. Pure
// functions over monitor records, so that they can be checked without a display; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace app_lib::windows {

inline constexpr double kOverlayRightOffset = 120.0;
inline constexpr double kOverlayMinMargin = 20.0;
inline constexpr double kOverlayTopFraction = 0.25;
inline constexpr std::int32_t kOverlayLeftTolerance = 100;
inline constexpr std::int32_t kOverlayVerifyTolerance = 10;
inline constexpr shell::PhysicalPosition kOverlayDetectionFallbackPosition{200, 50};

// v converted to a signed 32-bit integer: truncated toward zero, clamped, 0 for NaN.
std::int32_t sat(double v);

// The primary monitor: the one the display names; when it names none but lists monitors, the
// one containing the point (0, 0), else the first listed; none only when there are no
// monitors at all.
std::optional<shell::Monitor> effective_primary(const std::optional<shell::Monitor>& reported,
                                                const std::vector<shell::Monitor>& all);

// A monitor's rectangle in logical pixels (its physical one divided by its scale factor).
struct LogicalRect {
  double x, y, w, h;
};
LogicalRect logical(const shell::Monitor& m);

// Where the overlay goes, worked out from the primary monitor and the monitor the overlay is on
// now (none when unknown).
struct OverlayPlacement {
  double logical_x = 0, logical_y = 0;  // on the primary monitor
  double scale = 1;                     // the factor used for the conversion
  enum class ScaleSource { primary_no_current, current_same_as_primary, primary_other_monitor };
  ScaleSource scale_source = ScaleSource::primary_no_current;
  shell::PhysicalPosition calculated;  // sat(logical * scale)
  bool valid = true;                   // inside the primary monitor (100 px slack on the left)
  // The position to set: `calculated` when valid (or invalid without a current monitor), else
  // the same placement on the current monitor.
  shell::PhysicalPosition target;
  bool on_current_monitor = false;  // target is the fallback on the current monitor
};
OverlayPlacement overlay_placement(const shell::Monitor& primary,
                                   const std::optional<shell::Monitor>& current);

// Read-back check: the per-axis difference, and whether it exceeds the 10-pixel tolerance.
struct PositionCheck {
  std::int64_t dx = 0, dy = 0;
  bool mismatch = false;
};
PositionCheck check_read_back(shell::PhysicalPosition expected, shell::PhysicalPosition actual);

// The text of get_monitor_info.
std::string describe_monitors(const std::optional<shell::Monitor>& primary,
                              const std::optional<std::vector<shell::Monitor>>& all);

}  // namespace app_lib::windows
