// ScreenCapture: lets the user pick an area of the screen and saves it as a PNG file.
//
// `capture_area` blocks until the user has picked an area or cancelled; call it off the UI
// thread. The output path is passed to the capture tool as one argument of its own, never
// through a shell. Implementations are thread-safe; one capture runs at a time.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

enum class CaptureOutcome {
  saved,      // the picture is at the output path
  cancelled,  // the user cancelled; no file was written
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Error: the tool's own text (for example, no capture tool is installed).
  virtual base::Result<CaptureOutcome, std::string> capture_area(
      const std::filesystem::path& output) = 0;
};

}  // namespace platform
