// The screenshot service: an area screenshot saved as a PNG file in "screenshots" under the
// application data folder, and the pruning of old screenshots.
//
// A capture creates the folder (mode 0700), prunes it, names the file after the local time
// ("screenshot_20250114_153012_045.png") and lets the platform's ScreenCapture run the
// selection. The outcome is checked against the file itself: saved only when the file is a
// non-empty PNG image that is not fully transparent (then mode 0600), whichever backend made
// it, cancelled only when the tool reported a cancel, failed
// otherwise with a clear text; a file left behind by a capture that is not saved is removed.
// One capture runs at a time: a request while one runs is answered cancelled, with an info line.
//
// Pruning deletes "*.png" files (lower-case extension) whose modification time is strictly
// earlier than now minus seven days; an entry that cannot be deleted is logged and skipped.
//
// Threads: a capture blocks until the user is done; run it on the blocking pool
// (run_capture_task). Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/screen_capture.h"

namespace shell {
class AppHandle;
}

namespace app_lib::screenshot_service {

inline constexpr const char* kTarget = "app_lib::services::screenshot_service";
inline constexpr std::int64_t kRetentionSecs = 604'800;

// Saved: the absolute path of the PNG file; none: cancelled. Error: the failure text.
using CaptureOutcome = base::Result<std::optional<std::string>, std::string>;

// "screenshot_" + local time as %Y%m%d_%H%M%S_ + milliseconds (three digits, truncated) + ".png".
std::string file_name_for(std::chrono::system_clock::time_point when);

// Deletes old screenshots in `dir` (see above). `now`: the current time of the file clock.
void cleanup_old_screenshots(const std::filesystem::path& dir, std::filesystem::file_time_type now);
void cleanup_old_screenshots(const std::filesystem::path& dir);

class ScreenshotBackend {
 public:
  virtual ~ScreenshotBackend() = default;
  virtual CaptureOutcome capture_screenshot() = 0;
  // The window of one application: not offered on this desktop; always cancelled.
  virtual CaptureOutcome capture_context_screenshot(std::optional<std::uint32_t> pid) = 0;
};

class AreaScreenshotBackend final : public ScreenshotBackend {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  // `data_dir`: the application data folder. `now`: the clock for file names (tests).
  AreaScreenshotBackend(std::filesystem::path data_dir,
                        std::shared_ptr<platform::ScreenCapture> capture, Now now = {});

  CaptureOutcome capture_screenshot() override;
  CaptureOutcome capture_context_screenshot(std::optional<std::uint32_t> pid) override;

  std::filesystem::path screenshots_dir() const { return data_dir_ / "screenshots"; }

 private:
  CaptureOutcome capture_locked();

  const std::filesystem::path data_dir_;
  const std::shared_ptr<platform::ScreenCapture> capture_;
  const Now now_;
  std::mutex busy_;  // held for the whole of a capture
};

// The program's screenshot service as managed state of `app`: the one install_screenshot_backend
// put in (the set-up installs an AreaScreenshotBackend over the application data folder and the
// Container's screen capture), else one whose every capture fails.
ScreenshotBackend& screenshot_backend(const shell::AppHandle& app);
// The screenshots folder of `app`.
std::filesystem::path screenshots_dir(const shell::AppHandle& app);
// Installs `backend` as the program's service (tests, or a build with another capture);
// false when one is already in use.
bool install_screenshot_backend(const shell::AppHandle& app,
                                std::shared_ptr<ScreenshotBackend> backend);

// The blocking jobs of the two entries.
CaptureOutcome run_capture_task(const shell::AppHandle& app);
CaptureOutcome run_context_capture_task(const shell::AppHandle& app,
                                        std::optional<std::uint32_t> pid);

}  // namespace app_lib::screenshot_service
