// shell::Window: a copyable handle of one labelled window, and the geometry types.
//
// A handle names its window by label; every operation looks the window up again, so a handle
// of a destroyed window answers Error::window_not_found rather than touching freed state.
// Thread-safety: every method may be called from any thread. On the UI thread it runs at once;
// from another thread it is run on the UI thread while the caller waits, so never call one while
// holding a lock that UI-thread code may take.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "shell/context.h"
#include "shell/error.h"

namespace shell {

namespace detail {
class AppCore;
}

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

using Position = std::variant<LogicalPosition, PhysicalPosition>;
using Size = std::variant<LogicalSize, PhysicalSize>;

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner in the virtual desktop
  PhysicalSize size;
  double scale_factor = 1.0;
};

// What the windowing layer reports of a window's fixed attributes.
struct WindowFlags {
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
};

template <class T>
using WindowResult = base::Result<T, Error>;
using WindowStatus = base::Status<Error>;

class Window {
 public:
  Window(std::shared_ptr<detail::AppCore> core, std::string label);

  const std::string& label() const { return label_; }
  // The application core the window belongs to (AppHandle(window.core()) reaches the app).
  const std::shared_ptr<detail::AppCore>& core() const { return core_; }

  WindowStatus show() const;
  WindowStatus hide() const;
  WindowStatus unminimize() const;
  WindowStatus minimize() const;
  WindowStatus set_focus() const;
  // Asks to close: the window-event handler sees close_requested and may prevent it.
  WindowStatus close() const;

  WindowResult<bool> is_visible() const;
  WindowResult<bool> is_focused() const;
  WindowResult<bool> is_minimized() const;
  WindowResult<bool> is_always_on_top() const;
  WindowResult<WindowFlags> flags() const;
  WindowResult<std::string> title() const;
  WindowStatus set_title(const std::string& title) const;

  // Frame included, physical pixels.
  WindowResult<PhysicalPosition> outer_position() const;
  WindowResult<PhysicalSize> outer_size() const;
  // Content area, physical pixels.
  WindowResult<PhysicalSize> inner_size() const;
  WindowResult<double> scale_factor() const;
  WindowStatus set_position(Position position) const;
  // Sets the content size.
  WindowStatus set_size(Size size) const;
  WindowStatus set_always_on_top(bool on_top) const;
  // See WindowBackend::start_dragging / toggle_maximize.
  WindowStatus start_dragging() const;
  WindowStatus toggle_maximize() const;
  WindowResult<bool> is_maximized() const;

  WindowResult<std::optional<Monitor>> current_monitor() const;
  WindowResult<std::optional<Monitor>> primary_monitor() const;
  WindowResult<std::vector<Monitor>> available_monitors() const;

  // Reloads the page; a page of another origin is not reloaded.
  WindowStatus reload() const;
  // Runs `script` in the page (fire and forget). The script is the caller's own text: never
  // build it from outside input; hand data to pages with AppHandle::emit_to instead.
  WindowStatus eval(const std::string& script) const;
  WindowResult<std::string> url() const;
  // Whether the window's current document has finished loading (a failed load included):
  // false while its first page, a reload or a navigation is still loading.
  WindowResult<bool> is_page_loaded() const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

}  // namespace shell
