// What the desktop tells about the user's applications: the running processes (the lister of
// platform/process_lister.h) and the process of the window that has the focus.
//
// X11ActiveWindow asks the window manager for the EWMH active window (_NET_ACTIVE_WINDOW on the
// root window) and that window's _NET_WM_PID; no display, no window manager, no active window or
// a window without a process id give none. It is thread-safe: every call stands alone (it opens
// its own display connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_lister.h"

namespace platform {

class ActiveWindowSource {
 public:
  virtual ~ActiveWindowSource() = default;
  // The process id of the focused window, or none.
  virtual std::optional<std::uint32_t> active_window_pid() = 0;
};

class X11ActiveWindow final : public ActiveWindowSource {
 public:
  // `display`: the X display name; empty means $DISPLAY.
  explicit X11ActiveWindow(std::string display = {}) : display_(std::move(display)) {}
  std::optional<std::uint32_t> active_window_pid() override;

 private:
  const std::string display_;
};

}  // namespace platform
