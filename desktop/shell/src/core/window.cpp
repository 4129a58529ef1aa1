/*
 * Forwards window calls to the backend window known by this handle's label. A Window keeps no
 * backend pointer: each operation passes its label and a closure to AppCore::with_window, and the
 * caller gets that call's status or result. Two macros, undefined again after use, generate the
 * plain forwarders, while the monitor queries are written out because they ask the backend itself.
 */
#include "shell/window.h"

#include "app_core.h"

namespace shell {

Window::Window(std::shared_ptr<detail::AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

// The closure captures the method's parameters by reference, so with_window must be done with it
// before returning.
#define SHELL_WINDOW_DO(method, expr)                                   \
  WindowStatus Window::method const {                                   \
    return core_->with_window(label_, [&](WindowBackend& w) { expr; }); \
  }
// The spelled-out return type makes the closure yield exactly the type in WindowResult. A type
// with a top-level comma, such as a map, would be split into two macro arguments and needs an
// alias.
#define SHELL_WINDOW_GET(type, method, expr)                                           \
  WindowResult<type> Window::method const {                                            \
    return core_->with_window(label_, [&](WindowBackend& w) -> type { return expr; }); \
  }

// close() maps to request_close, a request rather than the backend's destroy, and
// is_always_on_top() is one field picked out of flags().
SHELL_WINDOW_DO(show(), w.show())
SHELL_WINDOW_DO(hide(), w.hide())
SHELL_WINDOW_DO(unminimize(), w.unminimize())
SHELL_WINDOW_DO(minimize(), w.minimize())
SHELL_WINDOW_DO(set_focus(), w.set_focus())
SHELL_WINDOW_DO(close(), w.request_close())
SHELL_WINDOW_DO(set_title(const std::string& title), w.set_title(title))
SHELL_WINDOW_DO(set_position(Position position), w.set_position(position))
SHELL_WINDOW_DO(set_size(Size size), w.set_size(size))
SHELL_WINDOW_DO(set_always_on_top(bool on_top), w.set_always_on_top(on_top))
SHELL_WINDOW_DO(start_dragging(), w.start_dragging())
SHELL_WINDOW_DO(toggle_maximize(), w.toggle_maximize())
SHELL_WINDOW_GET(bool, is_maximized(), w.is_maximized())
SHELL_WINDOW_DO(reload(), w.reload())
SHELL_WINDOW_DO(eval(const std::string& script), w.eval(script))

SHELL_WINDOW_GET(bool, is_visible(), w.is_visible())
SHELL_WINDOW_GET(bool, is_page_loaded(), w.is_page_loaded())
SHELL_WINDOW_GET(bool, is_focused(), w.is_focused())
SHELL_WINDOW_GET(bool, is_minimized(), w.is_minimized())
SHELL_WINDOW_GET(bool, is_always_on_top(), w.flags().always_on_top)
SHELL_WINDOW_GET(WindowFlags, flags(), w.flags())
SHELL_WINDOW_GET(std::string, title(), w.title())
SHELL_WINDOW_GET(PhysicalPosition, outer_position(), w.outer_position())
SHELL_WINDOW_GET(PhysicalSize, outer_size(), w.outer_size())
SHELL_WINDOW_GET(PhysicalSize, inner_size(), w.inner_size())
SHELL_WINDOW_GET(double, scale_factor(), w.scale_factor())
SHELL_WINDOW_GET(std::optional<Monitor>, current_monitor(), w.current_monitor())
SHELL_WINDOW_GET(std::string, url(), w.url())

#undef SHELL_WINDOW_DO
#undef SHELL_WINDOW_GET

WindowResult<std::optional<Monitor>> Window::primary_monitor() const {
  // The window argument goes unused; with_window still ties the answer to this label.
  return core_->with_window(label_,
                            [&](WindowBackend&) { return core_->backend->primary_monitor(); });
}

WindowResult<std::vector<Monitor>> Window::available_monitors() const {
  return core_->with_window(label_, [&](WindowBackend&) { return core_->backend->monitors(); });
}

}  // namespace shell
