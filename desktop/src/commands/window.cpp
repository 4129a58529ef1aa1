/*
 * Carries out the pages' commands on the main and overlay windows: a body looks its window up by
 * label, runs the operation and turns a failure into an error text. The overlay is driven in two
 * ways. set_overlay_shown stores the setting and shows or hides at once, while
 * refresh_overlay_visibility reads the setting, the recording state and the focus and applies the
 * rule that joins them. register_window_commands ties the bodies to the names the pages call.
 */
#include "commands/window.h"

#include <fmt/format.h>

#include "app_config.h"
#include "base/log.h"
#include "commands/app_services.h"
#include "commands/dispatcher.h"
#include "commands/settings.h"
#include "services/app_state.h"
#include "services/recording_service/recording_service.h"
#include "windows/placement.h"
#include "windows/window_operations.h"

namespace app_lib {
namespace commands::window {
namespace {

namespace log = base::log;
using windows::check_main_window_focused;
using windows::describe_monitors;

std::optional<shell::Window> find(const shell::AppHandle& app, std::string_view label) {
  return app.window(std::string(label));
}

// The flag alone decides here: finalization_failed and discard_failed, which the version check
// also weighs, are not looked at.
bool is_recording(const Container& container) {
  return container.recording_service->app_state()->recording_state->read()->is_recording;
}

// One refresh at a time, across the process: readings and the show or hide they lead to.
std::mutex& overlay_refresh_mutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: may be held at exit
  return *mutex;
}

// Acts on the explicit wish and does not consult the rule: the overlay can be shown with no
// recording running or with "main" focused, and stays so until a later refresh applies the rule.
base::Status<std::string> set_overlay_shown(const shell::AppHandle& app, bool shown,
                                            const StoreOpener& settings) {
  if (shown) {
    log::info(kTarget, "Showing overlay window from command");
  } else {
    log::info(kTarget, "Hiding overlay window from command");
  }
  (void)settings::write(settings, settings::kOverlayEnabled, shown);
  // The setting is written by now, so the choice is kept even when the window is missing or the
  // operation fails. A failed write is ignored in turn, and the window still changes.
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));
  auto done = shown ? overlay->show() : overlay->hide();
  if (!done.ok()) {
    return base::Err(
        (shown ? "Failed to show overlay window: " : "Failed to hide overlay window: ") +
        done.error().to_string());
  }
  return base::ok();
}

// Success carries no value, so the page receives null.
CommandResult to_result(base::Status<std::string> status) {
  if (!status.ok()) return base::Err(std::move(status).error());
  return nlohmann::json(nullptr);
}

}  // namespace

base::Status<std::string> refresh_overlay_visibility(const shell::AppHandle& app,
                                                     Container& container,
                                                     const StoreOpener& settings) {
  // Held until the function returns, so that show or hide falls under the same lock as the
  // readings. The mutex is not recursive: nothing called from here may start another refresh on
  // this thread.
  std::lock_guard serial(overlay_refresh_mutex());
  const bool enabled = settings::read_overlay_enabled(settings);
  const bool recording = is_recording(container);
  auto focus = check_main_window_focused(app);
  // A focus reading that failed counts as "not focused", so it cannot keep the overlay away:
  // enabled true, recording true and a failed reading give visible true.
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
  // Asked for on every refresh that ends in "not visible", without first checking whether the
  // overlay is on screen.
  if (auto hidden = overlay->hide(); !hidden.ok()) {
    return base::Err(fmt::format("Failed to hide overlay window: {}", hidden.error().to_string()));
  }
  return base::ok();
}

CommandResult get_current_window_label(const shell::Invoke& invoke) {
  // The label comes with the call itself, so no window lookup is needed and none can fail.
  return nlohmann::json(invoke.window_label);
}

CommandResult is_main_window_focused(const shell::AppHandle& app) {
  auto focused = check_main_window_focused(app);
  if (!focused.ok()) return base::Err(std::move(focused).error());
  return nlohmann::json(*focused);
}

CommandResult is_window_visible(const shell::AppHandle& app) {
  auto main = find(app, config::kMainWindow);
  // A window that does not exist is simply not visible; only a failed query of an existing one is
  // an error.
  if (!main) return nlohmann::json(false);
  auto visible = main->is_visible();
  if (!visible.ok()) {
    return base::Err(
        fmt::format("Failed to check window visibility: {}", visible.error().to_string()));
  }
  return nlohmann::json(*visible);
}

CommandResult hide_main_window(const shell::AppHandle& app) {
  log::info(kTarget, "Hiding main window from command");
  auto main = find(app, config::kMainWindow);
  // Unlike in is_window_visible, a missing window is an error here, as the requested change could
  // not be made.
  if (!main) return base::Err(std::string("Main window not found"));
  if (auto hidden = main->hide(); !hidden.ok()) {
    return base::Err(fmt::format("Failed to hide window: {}", hidden.error().to_string()));
  }
  return nlohmann::json(nullptr);
}

CommandResult show_main_window(const shell::AppHandle& app) {
  return to_result(windows::surface_main_window(app));
}

CommandResult get_monitor_info(const shell::AppHandle& app) {
  // The monitors are read through the overlay window, so without it the command fails even when
  // "main" exists.
  auto overlay = find(app, config::kOverlayWindow);
  if (!overlay) return base::Err(std::string("Overlay window not found"));
  auto primary = overlay->primary_monitor();
  auto all = overlay->available_monitors();
  // A failed reading does not fail the command; it is passed on as nullopt. The primary reading is
  // itself optional, so "no primary monitor" and "could not be read" look the same to
  // describe_monitors.
  return nlohmann::json(describe_monitors(primary.ok() ? *primary : std::nullopt,
                                          all.ok() ? std::optional(*all) : std::nullopt));
}

CommandResult is_overlay_window_visible(const shell::AppHandle& app) {
  auto overlay = find(app, config::kOverlayWindow);
  // Same rule as for "main": missing means not visible.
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

// The strings are the names the pages call, so renaming one breaks its callers. The handlers
// capture nothing and take the application, the Container and the settings store from each call,
// so registration needs only the dispatcher.
void register_window_commands(Dispatcher& d) {
  namespace w = commands::window;
  d.add("get_current_window_label",
        [](const CommandCall& c) { return w::get_current_window_label(c.invoke); });
  d.add("is_main_window_focused",
        [](const CommandCall& c) { return w::is_main_window_focused(c.app); });
  d.add("is_window_visible", [](const CommandCall& c) { return w::is_window_visible(c.app); });
  d.add("hide_main_window", [](const CommandCall& c) { return w::hide_main_window(c.app); });
  d.add("show_main_window", [](const CommandCall& c) { return w::show_main_window(c.app); });
  d.add("get_monitor_info", [](const CommandCall& c) { return w::get_monitor_info(c.app); });
  // The return type is spelled out because the body returns both an error and a JSON value, from
  // which a lambda cannot deduce one type.
  d.add("update_overlay_visibility", [](const CommandCall& c) -> CommandResult {
    if (auto s = w::refresh_overlay_visibility(c.app, *c.container, settings_store(c.app));
        !s.ok()) {
      return base::Err(std::move(s).error());
    }
    return nlohmann::json(nullptr);
  });
  d.add("set_overlay_to_default_position", [](const CommandCall& c) -> CommandResult {
    if (auto s = windows::apply_overlay_default_position(c.app); !s.ok())
      return base::Err(std::move(s).error());
    return nlohmann::json(nullptr);
  });
  d.add("is_overlay_window_visible",
        [](const CommandCall& c) { return w::is_overlay_window_visible(c.app); });
  d.add("hide_overlay_window",
        [](const CommandCall& c) { return w::hide_overlay_window(c.app, settings_store(c.app)); });
  d.add("show_overlay_window",
        [](const CommandCall& c) { return w::show_overlay_window(c.app, settings_store(c.app)); });
}

}  // namespace app_lib
