/*
 * Answers the screenshot commands and the questions about other applications. The pending path
 * lives in one mutex-guarded slot per application, which is taken, replaced or cleared in a single
 * locked step, and a taken path is checked against the screenshots folder before a page gets it.
 * Captures and application queries run through run_blocking, whose result wraps the task's own
 * result, so the bodies unwrap two or three layers: the task failed, the work failed, or there was
 * nothing to report, which becomes null. The icon and permission queries fold failures into a
 * plain answer instead.
 */
#include "commands/screenshot.h"

#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "commands/blocking.h"
#include "commands/dispatcher.h"
#include "services/context_capture.h"
#include "services/screenshot_service.h"
#include "shell/app.h"
#include "utils/managed_once.h"

namespace app_lib {
namespace screenshot {
namespace fs = std::filesystem;

namespace {

// The mutex and the path it guards sit in one object, so whoever obtains the slot has the right
// lock with it.
struct PendingSlot {
  base::Mutex mutex;
  std::optional<std::string> path GUARDED_BY(mutex);
};

std::shared_ptr<PendingSlot> slot_of(const shell::AppHandle& app) {
  return managed_once<PendingSlot>(app);
}

// True when `path` is a regular file inside the screenshots folder, both resolved first.
bool inside_screenshots_dir(const shell::AppHandle& app, const std::string& path) {
  // With an error_code, canonical reports a missing or unreadable path through ec instead of
  // throwing, and each such case answers false.
  std::error_code ec;
  const fs::path dir = fs::canonical(screenshot_service::screenshots_dir(app), ec);
  if (ec) return false;
  const fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return false;
  // The parent must equal the folder itself, so subfolders do not count. With the folder /a/shots,
  // /a/shots/x.png passes and /a/shots/old/x.png does not; a link in the folder that leads to
  // /b/x.png has been resolved by now and fails too.
  if (file.parent_path() != dir) return false;
  struct stat st {};
  // A directory directly inside the folder passes the parent test and is turned away here.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> get_pending_screenshot(const shell::AppHandle& app) {
  // Declared before the lock so that it is destroyed after it: the shared_ptr keeps the mutex
  // alive until the lock has been released.
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  // Reading and emptying happen under one lock, so of two callers racing for the same path one
  // gets it and the other gets nothing.
  return std::exchange(slot->path, std::nullopt);
}

void set_pending_screenshot(const shell::AppHandle& app, std::string path) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  slot->path = std::move(path);
}

void clear_pending_screenshot(const shell::AppHandle& app) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  slot->path.reset();
}

CommandResult get_pending_screenshot_command(const shell::AppHandle& app) {
  // The path has left the slot before it is checked, so a refused path is gone as well and asking
  // again does not bring it back. The file system calls of the check also run without the slot's
  // mutex.
  auto path = get_pending_screenshot(app);
  if (!path) return nlohmann::json(nullptr);
  if (!inside_screenshots_dir(app, *path)) {
    base::log::warn(kTarget,
                    "[SCREENSHOT] Pending screenshot is not a file in the screenshots folder: {}",
                    *path);
    return nlohmann::json(nullptr);
  }
  return nlohmann::json(*path);
}

namespace {

// Peels the layers from the outside in: a task that did not finish gets the "Blocking task
// panicked" prefix, a capture that failed passes on its own error text, a capture with no outcome
// gives null, and otherwise the innermost value is the answer.
CommandResult answer(base::Result<screenshot_service::CaptureOutcome, std::string> ran) {
  if (!ran.ok()) return base::Err("Blocking task panicked: " + ran.error());
  auto& outcome = *ran;
  if (!outcome.ok()) return base::Err(std::move(outcome).error());
  if (!*outcome) return nlohmann::json(nullptr);
  return nlohmann::json(**outcome);
}

}  // namespace

CommandResult start_screenshot_capture(const shell::AppHandle& app) {
  // The task captures the app handle by value, so it does not depend on the caller's reference.
  return answer(
      run_blocking(app.runtime(), [app] { return screenshot_service::run_capture_task(app); }));
}

CommandResult capture_context_screenshot(const shell::AppHandle& app,
                                         std::optional<std::uint32_t> pid) {
  return answer(run_blocking(app.runtime(), [app, pid] {
    return screenshot_service::run_context_capture_task(app, pid);
  }));
}

}  // namespace screenshot

namespace {

using context_capture::context_capture;

// Unwraps as the capture commands do, except that the error of a failed task goes out without a
// prefix. No focused application is a success and gives null.
CommandResult get_focused_app(const shell::AppHandle& app) {
  auto ran = run_blocking(app.runtime(), [app] { return context_capture(app).get_focused_app(); });
  if (!ran.ok()) return base::Err(std::move(ran).error());
  if (!ran->ok()) return base::Err(std::move(*ran).error());
  const auto& focused = ran->value();
  if (!focused) return nlohmann::json(nullptr);
  return nlohmann::json(context_capture::to_json(*focused));
}

CommandResult get_running_apps(const shell::AppHandle& app) {
  auto ran = run_blocking(app.runtime(), [app] { return context_capture(app).get_running_apps(); });
  if (!ran.ok()) return base::Err(std::move(ran).error());
  if (!ran->ok()) return base::Err(std::move(*ran).error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : ran->value()) list.push_back(context_capture::to_json(entry));
  // Going through text turns the ordered list into the plain json type of the answer. The
  // applications keep their order, while the keys inside each entry come out sorted by name, as
  // nlohmann::json stores them.
  return nlohmann::json::parse(list.dump());
}

CommandResult get_app_icon(const shell::AppHandle& app, std::uint32_t pid) {
  auto ran =
      run_blocking(app.runtime(), [app, pid] { return context_capture(app).get_app_icon(pid); });
  // A failed task and an application without an icon give the same null, so the page cannot tell
  // them apart and gets no error.
  if (!ran.ok() || !*ran) return nlohmann::json(nullptr);
  return nlohmann::json(**ran);
}

CommandResult capture_app_context_by_pid(const shell::AppHandle& app, std::uint32_t pid) {
  auto ran = run_blocking(app.runtime(),
                          [app, pid] { return context_capture(app).capture_app_context(pid); });
  if (!ran.ok()) return base::Err(std::move(ran).error());
  if (!ran->ok()) return base::Err(std::move(*ran).error());
  if (!ran->value()) return nlohmann::json(nullptr);
  return nlohmann::json(*ran->value());
}

CommandResult check_accessibility_permission(const shell::AppHandle& app) {
  auto ran = run_blocking(app.runtime(),
                          [app] { return context_capture(app).check_accessibility_permission(); });
  // A check that could not run counts as permission not granted. The order matters, since the
  // value may be read only after ok() has held.
  return nlohmann::json(ran.ok() && *ran);
}

// Answers null whatever becomes of the task, so the answer does not show whether the settings
// opened.
CommandResult open_accessibility_settings(const shell::AppHandle& app) {
  (void)run_blocking(app.runtime(), [app] { context_capture(app).open_accessibility_settings(); });
  return nlohmann::json(nullptr);
}

}  // namespace

void register_screenshot_commands(Dispatcher& dispatcher) {
  dispatcher.add("start_screenshot_capture", [](const CommandCall& call) {
    return screenshot::start_screenshot_capture(call.app);
  });
  dispatcher.add("capture_context_screenshot", [](const CommandCall& call) {
    // Here the pid may be left out, and the empty optional is handed on to the capture task. The
    // icon and application-context commands below take a plain number instead.
    return with_args<std::optional<std::uint32_t>>(
        call, {"pid"}, [&](std::optional<std::uint32_t> pid) {
          return screenshot::capture_context_screenshot(call.app, pid);
        });
  });
  dispatcher.add("get_pending_screenshot", [](const CommandCall& call) {
    return screenshot::get_pending_screenshot_command(call.app);
  });
  dispatcher.add("clear_pending_screenshot", [](const CommandCall& call) -> CommandResult {
    screenshot::clear_pending_screenshot(call.app);
    return nlohmann::json(nullptr);
  });
  dispatcher.add("get_focused_app",
                 [](const CommandCall& call) { return get_focused_app(call.app); });
  dispatcher.add("get_running_apps",
                 [](const CommandCall& call) { return get_running_apps(call.app); });
  dispatcher.add("get_app_icon", [](const CommandCall& call) {
    return with_args<std::uint32_t>(call, {"pid"},
                                    [&](std::uint32_t pid) { return get_app_icon(call.app, pid); });
  });
  dispatcher.add("capture_app_context_by_pid", [](const CommandCall& call) {
    return with_args<std::uint32_t>(call, {"pid"}, [&](std::uint32_t pid) {
      return capture_app_context_by_pid(call.app, pid);
    });
  });
  dispatcher.add("check_accessibility_permission",
                 [](const CommandCall& call) { return check_accessibility_permission(call.app); });
  dispatcher.add("open_accessibility_settings",
                 [](const CommandCall& call) { return open_accessibility_settings(call.app); });
}

}  // namespace app_lib
