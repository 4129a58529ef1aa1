/*
 * Finds the active application by matching the active window's process id against a fresh process
 * listing, and builds the list of running applications from the same kind of listing. Both paths
 * pass names through one suffix rule, so the same program reads alike in either answer. The
 * service holds only its sources and takes no lock of its own. One service per application sits in
 * a mutex-guarded slot, filled either by the set-up or, on first use, by an empty fallback;
 * whichever comes first stays.
 */
#include "services/context_capture.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/thread_annotations.h"
#include "shell/app.h"
#include "utils/managed_once.h"

namespace app_lib::context_capture {

nlohmann::ordered_json to_json(const AppInfo& app) {
  nlohmann::ordered_json out;
  out["name"] = app.name;
  out["pid"] = app.pid;
  out["icon"] = app.icon ? nlohmann::ordered_json(*app.icon) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string apply_name_rule(std::string name) {
  constexpr std::string_view kSuffix = ".exe";
  // The size test comes first because the subtraction is unsigned and would wrap on a shorter
  // name. "a.exe.exe" becomes "a" after two passes, and ".exe" alone becomes empty.
  while (name.size() >= kSuffix.size() &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    name.resize(name.size() - kSuffix.size());
  }
  return name;
}

std::optional<AppInfo> to_app_info(const platform::ProcessEntry& process) {
  if (process.name.empty()) return std::nullopt;
  return AppInfo{apply_name_rule(process.name), process.pid, std::nullopt};
}

std::vector<platform::ProcessEntry> ExecutableProcessLister::list() {
  std::vector<platform::ProcessEntry> out;
  {
    std::lock_guard lock(mutex_);
    out = inner_->list();
  }
  // Works on the local copy, so the lock is already released. Entries are blanked, not erased: a
  // search by pid still finds them, while to_app_info drops them.
  for (auto& process : out) {
    if (!process.executable_path) process.name.clear();
  }
  return out;
}

ContextCaptureService::ContextCaptureService(
    std::shared_ptr<platform::ProcessLister> processes,
    std::shared_ptr<platform::ActiveWindowSource> active_window, OwnFocus own_focus)
    : processes_(std::move(processes)),
      active_window_(std::move(active_window)),
      own_focus_(std::move(own_focus)) {}

base::Result<std::optional<AppInfo>, std::string> ContextCaptureService::get_focused_app() {
  auto pid = active_window_->active_window_pid();
  // Pid 0 is treated like no active window, before any process is listed.
  if (!pid || *pid == 0) return std::optional<AppInfo>();
  if (own_focus_ && *pid == static_cast<std::uint32_t>(::getpid()) && !own_focus_())
    return std::optional<AppInfo>();
  for (const auto& process : processes_->list()) {
    if (process.pid == *pid) {
      return std::optional<AppInfo>(AppInfo{apply_name_rule(process.name), *pid, std::nullopt});
    }
  }
  return std::optional<AppInfo>();
}

base::Result<std::vector<AppInfo>, std::string> ContextCaptureService::get_running_apps() {
  std::vector<AppInfo> apps;
  for (const auto& process : processes_->list()) {
    if (auto app = to_app_info(process)) apps.push_back(std::move(*app));
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is UTF-8 byte order.
  std::stable_sort(apps.begin(), apps.end(),
                   [](const AppInfo& a, const AppInfo& b) { return a.name < b.name; });
  // unique only drops neighbours, so the sort must come first; its stability makes the survivor
  // the one listed first. Listed as b/7, a/9, a/3, the result is a/9, b/7.
  apps.erase(std::unique(apps.begin(), apps.end(),
                         [](const AppInfo& a, const AppInfo& b) { return a.name == b.name; }),
             apps.end());
  return apps;
}

std::optional<std::string> ContextCaptureService::get_app_icon(std::uint32_t) {
  return std::nullopt;
}

base::Result<std::optional<std::string>, std::string> ContextCaptureService::capture_app_context(
    std::uint32_t) {
  return std::optional<std::string>();
}

bool ContextCaptureService::check_accessibility_permission() { return true; }

void ContextCaptureService::open_accessibility_settings() {}

namespace {

struct ServiceSlot {
  base::Mutex mutex;
  std::shared_ptr<ContextCaptureService> service GUARDED_BY(mutex);
};

// What an application whose set-up installed no service sees: no process, no active window.
class NoProcesses final : public platform::ProcessLister {
 public:
  std::vector<platform::ProcessEntry> list() override { return {}; }
};
class NoActiveWindow final : public platform::ActiveWindowSource {
 public:
  std::optional<std::uint32_t> active_window_pid() override { return std::nullopt; }
};

std::shared_ptr<ServiceSlot> slot_of(const shell::AppHandle& app) {
  return managed_once<ServiceSlot>(app);
}

}  // namespace

ContextCaptureService& context_capture(const shell::AppHandle& app) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  if (!slot->service) {
    slot->service = std::make_shared<ContextCaptureService>(std::make_shared<NoProcesses>(),
                                                            std::make_shared<NoActiveWindow>());
  }
  // The reference outlives the lock. It stays valid while the slot lives, since a service once set
  // is never replaced.
  return *slot->service;
}

// Answers false and drops the given service when the slot is already filled, even by the fallback,
// so it must run before the first context_capture call for this application.
bool install_context_capture(const shell::AppHandle& app,
                             std::shared_ptr<ContextCaptureService> service) {
  auto slot = slot_of(app);
  base::MutexLock lock(slot->mutex);
  if (slot->service) return false;
  slot->service = std::move(service);
  return true;
}

}  // namespace app_lib::context_capture
