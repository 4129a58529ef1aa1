/*
 * Takes an area screenshot into a private folder and hands back its path only after the written
 * file itself has been examined. A request goes through the application's single backend, which
 * admits one capture at a time, prepares and prunes the folder, picks an unused name, runs the
 * platform capture and checks the result. What a cancelled, failed or rejected capture left behind
 * is removed again. The backend sits in a mutex-guarded slot that is filled once, by installation
 * or by first use, so an installation has to come first.
 */
#include "services/screenshot_service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "platform/screen_capture.h"
#include "shell/app.h"
#include "utils/managed_once.h"

namespace app_lib::screenshot_service {
namespace fs = std::filesystem;

namespace {

constexpr std::array<unsigned char, 8> kPngSignature = {0x89, 'P',  'N',  'G',
                                                        '\r', '\n', 0x1A, '\n'};

// Whether the PNG at `path` decodes to a picture in which every pixel is fully transparent: what
// an X11 capture tool gets where it cannot read the screen (an X server of a Wayland session).
// A file libpng cannot read counts as not transparent here; the signature decides for it.
bool fully_transparent(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Without an alpha channel no pixel can be transparent, so the pixels are not decoded. The read
  // was begun but not finished, so libpng's state has to be freed here.
  if ((image.format & PNG_FORMAT_FLAG_ALPHA) == 0) {
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_GA;  // two bytes a pixel, the second the alpha
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  // Gray and alpha alternate, so the alphas sit at the odd indices: two pixels give four bytes
  // with alphas at 1 and 3. One non-zero alpha settles the answer.
  for (std::size_t i = 1; i < pixels.size(); i += 2) {
    if (pixels[i] != 0) return false;
  }
  return true;
}

// Why the file at `path` is not a picture we can hand on; empty when it is one.
std::string check_png(const fs::path& path) {
  // lstat does not follow a symbolic link, so a link at this path is refused as no regular file
  // even when it points to a good picture.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "Screen capture produced no file";
  if (!S_ISREG(st.st_mode)) return "Screen capture produced no regular file";
  if (st.st_size == 0) return "Screen capture produced an empty file";
  std::ifstream in(path, std::ios::binary);
  std::array<char, kPngSignature.size()> head{};
  in.read(head.data(), head.size());
  if (in.gcount() != static_cast<std::streamsize>(head.size()) ||
      std::memcmp(head.data(), kPngSignature.data(), head.size()) != 0) {
    return "Screen capture did not produce a PNG image";
  }
  in.close();
  if (fully_transparent(path)) {
    return "Screen capture produced a fully transparent image: the screen could not be read";
  }
  return {};
}

// Errors are dropped because the caller already has an outcome to report; a file that was never
// created is no error either.
void remove_leftover(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string file_name_for(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // Flooring instead of truncating keeps the rest between 0 and 999 ms even before the epoch: -0.2
  // s becomes second -1 plus 800 ms.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("screenshot_{}_{:03}.png", stamp, millis);
}

void cleanup_old_screenshots(const fs::path& dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const auto cutoff = now - std::chrono::seconds(kRetentionSecs);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (entry.path().extension() != ".png") continue;
    std::error_code time_ec;
    auto modified = entry.last_write_time(time_ec);
    if (time_ec || !(modified < cutoff)) continue;
    // unlink removes a link itself, not its target, and fails on a directory, which is then logged
    // and left in place.
    if (::unlink(entry.path().c_str()) != 0) {
      base::log::warn(kTarget, "[SCREENSHOTS] Failed to remove old screenshot {}: {}",
                      entry.path().string(), std::strerror(errno));
    }
  }
}

void cleanup_old_screenshots(const fs::path& dir) {
  cleanup_old_screenshots(dir, fs::file_time_type::clock::now());
}

// An empty `now` falls back to the system clock, so now_ can be called without a check.
AreaScreenshotBackend::AreaScreenshotBackend(fs::path data_dir,
                                             std::shared_ptr<platform::ScreenCapture> capture,
                                             Now now)
    : data_dir_(std::move(data_dir)),
      capture_(std::move(capture)),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {}

CaptureOutcome AreaScreenshotBackend::capture_screenshot() {
  // Tries the lock instead of waiting for it: a second request would otherwise queue up and open
  // another selection once the user has finished the first.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock.owns_lock()) {
    base::log::info(kTarget, "[SCREENSHOTS] A capture is already running - ignoring this request");
    return std::optional<std::string>();
  }
  return capture_locked();
}

CaptureOutcome AreaScreenshotBackend::capture_locked() {
  const fs::path dir = screenshots_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Err("Failed to create screenshots dir: " + ec.message());
  // The folder holds pictures of the user's screen: owner only, also when it existed before.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::Err("Failed to create screenshots dir: " + ec.message());
  cleanup_old_screenshots(dir);

  // Two captures within one millisecond would share a name, and the later one would replace
  // (or, cancelled, remove) the earlier picture: wait for a name of its own.
  fs::path path = dir / file_name_for(now_());
  // symlink_status makes a dangling link count as taken too. The tries are bounded because a clock
  // that stands still, such as a fixed one passed as `now`, would yield the same name for ever;
  // after 100 waits of at least 1 ms the check below gives up with an error.
  for (int tries = 0; fs::exists(fs::symlink_status(path)) && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    path = dir / file_name_for(now_());
  }
  if (fs::exists(fs::symlink_status(path))) {
    return base::Err("Failed to pick a new screenshot file name in " + dir.string());
  }
  auto captured = capture_->capture_area(path);
  if (!captured.ok()) {
    remove_leftover(path);
    return base::Err(std::move(captured).error());
  }
  if (*captured == platform::CaptureOutcome::cancelled) {
    remove_leftover(path);
    return std::optional<std::string>();
  }
  if (auto problem = check_png(path); !problem.empty()) {
    remove_leftover(path);
    return base::Err(std::move(problem));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  return std::optional<std::string>(path.string());
}

// Neither takes busy_ nor touches the screen, so it answers at once even while an area capture
// runs.
CaptureOutcome AreaScreenshotBackend::capture_context_screenshot(std::optional<std::uint32_t>) {
  return std::optional<std::string>();
}

namespace {

// `backend` goes from null to set once and is not replaced afterwards, which is what lets
// screenshot_backend return a plain reference that is used after the lock is released.
struct BackendSlot {
  base::Mutex mutex;
  std::shared_ptr<ScreenshotBackend> backend GUARDED_BY(mutex);
};

std::shared_ptr<BackendSlot> slot_of(const shell::AppHandle& app) {
  return managed_once<BackendSlot>(app);
}

// The capture of an application whose set-up installed no backend: every capture fails.
class NoScreenCapture final : public platform::ScreenCapture {
 public:
  base::Result<platform::CaptureOutcome, std::string> capture_area(const fs::path&) override {
    return base::Err(std::string("No screen capture is set up"));
  }
};

}  // namespace

fs::path screenshots_dir(const shell::AppHandle& app) { return app.paths().data / "screenshots"; }

ScreenshotBackend& screenshot_backend(const shell::AppHandle& app) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  // First use settles the slot: the fallback put in here makes a later install_screenshot_backend
  // return false.
  if (!slot->backend) {
    slot->backend = std::make_shared<AreaScreenshotBackend>(app.paths().data,
                                                            std::make_shared<NoScreenCapture>());
  }
  return *slot->backend;
}

bool install_screenshot_backend(const shell::AppHandle& app,
                                std::shared_ptr<ScreenshotBackend> backend) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  if (slot->backend) return false;
  slot->backend = std::move(backend);
  return true;
}

CaptureOutcome run_capture_task(const shell::AppHandle& app) {
  // The slot's mutex is already released when the capture starts, so other users of the slot do
  // not wait for the user's selection.
  return screenshot_backend(app).capture_screenshot();
}

CaptureOutcome run_context_capture_task(const shell::AppHandle& app,
                                        std::optional<std::uint32_t> pid) {
  return screenshot_backend(app).capture_context_screenshot(pid);
}

}  // namespace app_lib::screenshot_service
