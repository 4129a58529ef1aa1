// What the desktop tells about the user's applications: the running processes (id and
// executable file name) and the process of the window that has the focus.
//
// ProcProcessLister reads a /proc tree (the real one, or a folder laid out like it in tests):
// each numeric entry is a process, its name the file name of its "exe" link (" (deleted)"
// dropped), empty when the link cannot be read (kernel threads, other users' processes).
// X11ActiveWindow asks the window manager for the EWMH active window (_NET_ACTIVE_WINDOW on the
// root window) and that window's _NET_WM_PID; no display, no window manager, no active window or
// a window without a process id give none. Both are thread-safe: every call stands alone (the
// X11 one opens its own display connection).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // executable file name; empty when the process has none
};

class ProcessLister {
 public:
  virtual ~ProcessLister() = default;
  // A fresh snapshot, in ascending order of process id.
  virtual std::vector<ProcessEntry> list() = 0;
};

class ActiveWindowSource {
 public:
  virtual ~ActiveWindowSource() = default;
  // The process id of the focused window, or none.
  virtual std::optional<std::uint32_t> active_window_pid() = 0;
};

class ProcProcessLister final : public ProcessLister {
 public:
  explicit ProcProcessLister(std::filesystem::path root = "/proc") : root_(std::move(root)) {}
  std::vector<ProcessEntry> list() override;

 private:
  const std::filesystem::path root_;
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
