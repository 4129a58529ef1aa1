// The commands of "main", the monitors and the overlay, and the operations they share with
// the rest of the window subsystem: surfacing "main", the focus test, the overlay's visibility
// rule and its default placement.
//
// Every function here may be called from any thread: window operations are carried out on the
// UI thread (at once there, otherwise awaited). The placement math is a pure function over
// monitor records (overlay_placement) so that it can be checked without a display.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "commands/command_result.h"
#include "container.h"
#include "key_value_store.h"
#include "shell/app.h"

namespace app_lib {

class Dispatcher;

namespace commands::window {

inline constexpr const char* kTarget = "app_lib::commands::window";
inline constexpr const char* kMainWindowShownEvent = "main-window-shown";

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

// Where the overlay goes, worked out from the primary monitor and the monitor the overlay is on
// now (none when unknown).
struct OverlayPlacement {
  double logical_x = 0, logical_y = 0;  // on the primary monitor
  double scale = 1;                     // the factor used for the conversion
  enum class ScaleSource { primary_no_current, current_same_as_primary, primary_other_monitor };
  ScaleSource scale_source = ScaleSource::primary_no_current;
  shell::PhysicalPosition calculated;   // sat(logical * scale)
  bool valid = true;                    // inside the primary monitor (100 px slack on the left)
  // The position to set: `calculated` when valid (or invalid without a current monitor), else
  // the same placement on the current monitor.
  shell::PhysicalPosition target;
  bool on_current_monitor = false;      // target is the fallback on the current monitor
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

// Shared operations.
base::Status<std::string> surface_main_window(const shell::AppHandle& app);
base::Result<bool, std::string> check_main_window_focused(const shell::AppHandle& app);
// The overlay rule: shown when overlay_enabled, a recording runs and "main" is not focused.
// Serialised: a refresh takes its readings and applies them under one lock, so the newest
// reading is the one that stays on screen.
base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app,
                                                     Container& container,
                                                     const StoreOpener& settings);
base::Status<std::string> apply_overlay_default_position(const shell::AppHandle& app);

// Command bodies.
CommandResult get_current_window_label(const shell::Invoke& invoke);
CommandResult is_main_window_focused(const shell::AppHandle& app);
CommandResult is_window_visible(const shell::AppHandle& app);
CommandResult hide_main_window(const shell::AppHandle& app);
CommandResult show_main_window(const shell::AppHandle& app);
CommandResult get_monitor_info(const shell::AppHandle& app);
CommandResult is_overlay_window_visible(const shell::AppHandle& app);
CommandResult show_overlay_window(const shell::AppHandle& app, const StoreOpener& settings);
CommandResult hide_overlay_window(const shell::AppHandle& app, const StoreOpener& settings);

}  // namespace commands::window

// Registers the main-window and overlay commands.
void register_window_commands(Dispatcher& dispatcher);

}  // namespace app_lib
