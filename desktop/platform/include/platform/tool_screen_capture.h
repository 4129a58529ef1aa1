// ToolScreenCapture: the ScreenCapture of an X11 desktop. It runs an external area-selection
// tool that writes the picture straight to the output file: no shell, an argument vector with
// the output path as an argument of its own, a umask of 077 in the child, and the user's
// clipboard left alone (none of the tools is asked to copy).
//
// The tool's exit status decides: 0 is saved (the caller checks the file itself), the tool's
// cancel status is cancelled, anything else — another status, a signal, a tool that cannot be
// started — is an error with a clear text. Thread-safe: each call runs its own child.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.h"

namespace platform {

struct CaptureTool {
  std::filesystem::path program;       // absolute
  std::vector<std::string> arguments;  // "{output}" stands for the output path
  int cancel_status = 1;               // the exit status the tool uses for a cancelled selection
  // When set, that status is a cancel only with this text in the tool's error output: a tool
  // that also fails with the same status (maim) says which it was there.
  std::string cancel_text;
};

// The area-selection tools tried in order: maim -s, gnome-screenshot -a -f, scrot -s -f, each at
// its Debian path (maim's status 1 is a cancel only when it says the selection was cancelled). A
// configured tool (an absolute path) replaces the list: it is given the output path as its only
// argument, and its cancel status is 1.
std::vector<CaptureTool> known_capture_tools(
    const std::optional<std::filesystem::path>& configured);

class ToolScreenCapture final : public ScreenCapture {
 public:
  // `candidates`: tried in order at each capture; the first that exists and is executable runs.
  explicit ToolScreenCapture(std::vector<CaptureTool> candidates);

  base::Result<CaptureOutcome, std::string> capture_area(
      const std::filesystem::path& output) override;

 private:
  const std::vector<CaptureTool> candidates_;
};

}  // namespace platform
