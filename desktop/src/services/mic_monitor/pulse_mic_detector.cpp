/*
 * Finds the known applications that use the microphone by reading the start and stop stamps of
 * each consent-store key and matching active keys to running processes. check_microphone_usage
 * drives a pass: it marks the process table stale, has scan_source_outputs walk the keys, and
 * check_app judges each one and looks up a process only for known executables. Log lines of the
 * scan are collected in held_ and written after the walk, when they can be compared with those of
 * the pass before. The history of lines, process ids and log time lives in the object, so passes
 * must not overlap.
 */
#include "services/mic_monitor/pulse_mic_detector.h"

#include <fmt/format.h>

#include <cstring>

#include "base/log.h"
#include "base/utf8.h"
#include "utils/unicode_text.h"

namespace app_lib {
namespace {

namespace log = base::log;
using utils::escape_control;
constexpr const char* kTarget = kPulseMicDetectorTarget;
constexpr const char* kNonPackaged = "NonPackaged";

// A stamp counts only as a QWORD of 8 bytes.
std::optional<std::uint64_t> read_stamp(const platform::ConsentKey& key, const std::string& name) {
  auto value = key.value(name);
  if (!value || value->kind != platform::ValueKind::qword || value->data.size() != 8)
    return std::nullopt;
  std::uint64_t v = 0;
  // Reads the bytes as little-endian, starting from the most significant one at index 7: the bytes
  // 01 02 followed by six zeros give 0x0201, which is 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | value->data[static_cast<std::size_t>(i)];
  return v;
}

// A key name holds a path with "#" for the separators, so "C:#Apps#zoom.exe" gives "zoom.exe"; a
// name without "#" is returned whole.
std::string after_last_hash(const std::string& name) {
  auto hash = name.rfind('#');
  return hash == std::string::npos ? name : name.substr(hash + 1);
}

std::string join_names(const std::vector<ProcessInfo>& list) {
  std::string out;
  for (const auto& p : list) {
    if (!out.empty()) out += ", ";
    out += escape_control(p.name);
  }
  return out;
}

}  // namespace

void PulseMicDetector::hold(std::string line) {
  // Written after the scan, once the pass knows whether anything changed; at debug level the
  // lines are still wanted when nothing did.
  if (log::enabled(log::Level::info)) held_.push_back(std::move(line));
}

PulseMicDetector::PulseMicDetector(std::shared_ptr<platform::ConsentStore> store,
                                   std::unique_ptr<platform::ProcessLister> lister,
                                   std::shared_ptr<const base::Clock> clock)
    : store_(std::move(store)), lister_(std::move(lister)), clock_(std::move(clock)) {
  log::info(kTarget,
            "🎤 [WINDOWS MIC DETECTOR] Initializing PulseAudio record-stream microphone detector");
  // Lookups use lower-cased names, so an entry matches only if the table spells it in lower case.
  // When two applications list the same executable, emplace keeps the first. Empty names are left
  // out, since one would make a key ending in "#" count as known.
  for (const auto& app : base::kMeetingApps) {
    for (const auto exe : app.executables) {
      if (!exe.empty()) known_apps_.emplace(exe, app.display_name);
    }
  }
  process_table_ = lister_->list();
  // Starting the interval here means the first periodic info line comes no earlier than 30 seconds
  // after construction.
  last_info_log_at_ = clock_->system_now();
}

std::string PulseMicDetector::executable_key(const std::string& key_name) {
  return utils::to_lower_full(after_last_hash(key_name));
}

std::string PulseMicDetector::path_of(const std::string& key_name) const {
  std::string path = key_name;
  for (auto& c : path) {
    if (c == '#') c = store_->path_separator();
  }
  return path;
}

// A known executable gets the name from the table. For others the name is made from the file name:
// "C:#Tools#recorder.exe" becomes "recorder" and then goes through upper_first.
std::string PulseMicDetector::display_name_for(const std::string& key_name) const {
  std::string exe = executable_key(key_name);
  if (auto it = known_apps_.find(exe); it != known_apps_.end()) return it->second;
  if (exe.ends_with(".exe")) exe.resize(exe.size() - 4);
  return utils::upper_first(exe);
}

std::optional<ProcessInfo> PulseMicDetector::find_process_for_app(
    const std::string& key_name) const {
  const std::string exe = executable_key(key_name);
  const std::string stem = exe.ends_with(".exe") ? exe.substr(0, exe.size() - 4) : exe;
  log::debug(kTarget, "🎤 [WINDOWS PROCESS] Looking for process matching: {} (from {})",
             escape_control(exe), escape_control(key_name));
  // The table is listed again at most once per pass, on the first lookup; later lookups in the
  // same pass share that listing.
  if (process_table_stale_) {
    process_table_ = lister_->list();
    process_table_stale_ = false;
  }
  for (const auto& process : process_table_) {
    const std::string p = utils::to_lower_full(process.name);
    // Besides an equal name, a process matches when its name is part of the executable's, as
    // "zoom" is of "zoom.exe", or when it contains the executable's stem. The length test keeps a
    // short name such as "sh" from matching "pushy.exe", and an empty one from matching
    // everything. The first match in table order wins.
    const bool matches = p == exe || (exe.find(p) != std::string::npos && p.size() > 3) ||
                         (p.find(stem) != std::string::npos && exe.size() > 3);
    if (!matches) continue;
    // The process's own name is looked up first; when only the key's executable is in the table,
    // as with process "zoom" and key "zoom.exe", the display name comes from the key.
    auto known = known_apps_.find(p);
    std::string name = known != known_apps_.end() ? known->second : display_name_for(key_name);
    log::debug(kTarget, "🎤 [WINDOWS PROCESS] Found matching process: {} -> {} (PID: {})",
               escape_control(p), escape_control(name), process.pid);
    std::optional<std::string> path;
    // A path on disk may hold bytes that are not UTF-8, which the JSON library refuses to write
    // out, so it is converted here.
    if (process.executable_path) path = base::lossy_utf8(*process.executable_path);
    return ProcessInfo{process.pid, std::move(name), std::move(path)};
  }
  log::debug(kTarget, "🎤 [WINDOWS PROCESS] No matching process found for: {}",
             escape_control(key_name));
  return std::nullopt;
}

std::optional<PulseMicDetector::DetectedMicApp> PulseMicDetector::check_app(
    const platform::ConsentKey& key, const std::string& key_name) {
  const std::string shown = escape_control(key_name);
  log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Checking app: {}", shown);
  // The value names serve only the log, so they are not enumerated unless debug logging is on.
  if (log::enabled(log::Level::debug)) {
    auto names = key.value_names();
    if (!names.ok()) {
      log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Failed to enumerate values for {}: {}", shown,
                 names.error());
    } else {
      std::string list;
      for (const auto& n : names.value()) {
        if (!list.empty()) list += ", ";
        list += "\"" + escape_control(n) + "\"";
      }
      log::debug(kTarget, "🎤 [WINDOWS REGISTRY] App {} has {} values: [{}]", shown,
                 names.value().size(), list);
    }
  }
  const auto start = read_stamp(key, "LastUsedTimeStart");
  const auto stop = read_stamp(key, "LastUsedTimeStop");
  if (!start) {
    log::debug(kTarget, "🎤 [WINDOWS REGISTRY] No valid timestamps for app: {}", shown);
    return std::nullopt;
  }
  // With both stamps the key is active only if the stop is strictly older: start 200 with stop 100
  // is active, start 200 with stop 200 is not. A zero start can never be active here, because no
  // unsigned stop is below it.
  if (stop) {
    const bool active = *stop < *start;
    log::debug(kTarget, "🎤 [WINDOWS REGISTRY] App {}: is_active={} (start={}, stop={})", shown,
               active, *start, *stop);
    if (!active) return std::nullopt;
  } else if (*start == 0) {
    return std::nullopt;
  }
  const bool with_stop = stop.has_value();
  const std::string exe = executable_key(key_name);
  const bool known = known_apps_.count(exe) != 0;
  auto pid_zero_entry = [&] {
    return ProcessInfo{0, display_name_for(key_name), path_of(key_name)};
  };
  // An unknown application is returned with is_known false rather than dropped, so the scan can
  // count it and name it in the debug log while leaving it out of the result. No process is looked
  // up for it.
  if (!known) {
    if (with_stop) {
      log::debug(kTarget, "🔕 [WINDOWS REGISTRY] Microphone used by {} (unknown app)",
                 escape_control(exe));
    } else {
      log::debug(kTarget, "🔕 [WINDOWS REGISTRY] Microphone used by {} (no stop time, unknown app)",
                 escape_control(exe));
    }
    return DetectedMicApp{pid_zero_entry(), false};
  }
  if (auto process = find_process_for_app(key_name)) {
    if (with_stop) {
      hold(fmt::format("🎤 [WINDOWS REGISTRY] Found active microphone usage: {} ({})",
                       escape_control(process->name), shown));
    } else {
      hold(fmt::format("🎤 [WINDOWS REGISTRY] Found active microphone usage (no stop time): {} ({})",
                       escape_control(process->name), shown));
    }
    return DetectedMicApp{std::move(*process), true};
  }
  // A known application without a matching process is reported with pid 0 only when it has a stop
  // stamp; with a start stamp alone it is left out.
  if (!with_stop) return std::nullopt;
  ProcessInfo entry = pid_zero_entry();
  hold(fmt::format("🎤 [WINDOWS REGISTRY] Found active microphone usage (no process): {} ({})",
                   escape_control(entry.name), shown));
  return DetectedMicApp{std::move(entry), true};
}

base::Result<std::vector<ProcessInfo>, AppError> PulseMicDetector::scan_source_outputs() {
  log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Checking microphone usage via registry...");
  auto root = store_->open_root();
  if (!root.ok()) {
    log::error(kTarget, "❌ [WINDOWS REGISTRY] Failed to open microphone consent store: {}",
               root.error());
    return base::Err(
        AppError::audio_device("Failed to access microphone registry: " + root.error()));
  }
  log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Successfully opened microphone consent store");

  std::uint32_t names_read = 0, keys_opened = 0, active_found = 0;
  std::vector<ProcessInfo> result;
  std::vector<std::string> ignored;
  // Names that cannot be read and keys that cannot be opened are skipped one by one, so a single
  // bad key does not end the walk. Only failing to open the root fails the scan.
  for (const auto& item : root.value()->sub_key_names()) {
    ++names_read;
    if (!item) {
      log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Failed to read app key name");
      continue;
    }
    const std::string& name = *item;
    log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Found app key: {}", escape_control(name));
    // This key is a container: its applications are one level further down, so it is walked here
    // and never judged as an application itself.
    if (name == kNonPackaged) {
      hold("🎤 [WINDOWS REGISTRY] Processing NonPackaged apps...");
      auto non_packaged = root.value()->open(name);
      if (!non_packaged.ok()) continue;
      for (const auto& sub : non_packaged.value()->sub_key_names()) {
        if (!sub) continue;
        log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Found NonPackaged app: {}", escape_control(*sub));
        auto app = non_packaged.value()->open(*sub);
        if (!app.ok()) continue;
        ++keys_opened;
        if (auto detected = check_app(*app.value(), *sub)) {
          ++active_found;
          if (detected->is_known) {
            result.push_back(std::move(detected->info));
          } else {
            ignored.push_back(after_last_hash(*sub));
          }
        }
      }
      continue;
    }
    auto app = root.value()->open(name);
    if (!app.ok()) {
      log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Failed to open app key: {}", escape_control(name));
      continue;
    }
    ++keys_opened;
    log::debug(kTarget, "🎤 [WINDOWS REGISTRY] Successfully opened app key: {}",
               escape_control(name));
    if (auto detected = check_app(*app.value(), name)) {
      ++active_found;
      if (detected->is_known) {
        result.push_back(std::move(detected->info));
      } else {
        ignored.push_back(name);
      }
    }
  }
  // The counts are part of the compared lines. If another unknown application becomes active, the
  // total goes from 1 to 2 and the pass's held lines go out at info, although the result is the
  // same.
  hold(fmt::format(
      "🎤 [WINDOWS REGISTRY] Processed {}/{} registry keys, found {} total active apps, {} "
      "known apps we track",
      keys_opened, names_read, active_found, result.size()));
  if (!ignored.empty() && log::enabled(log::Level::debug)) {
    std::string list;
    for (const auto& text : ignored) {
      if (!list.empty()) list += ", ";
      list += escape_control(text);
    }
    log::debug(kTarget, "🔕 [WINDOWS REGISTRY] Ignored {} unknown apps: [{}]", ignored.size(), list);
  }
  return result;
}

base::Result<MicUsageStatus, AppError> PulseMicDetector::check_microphone_usage() {
  const auto now = clock_->system_now();
  log::debug(kTarget, "🎤 [WINDOWS MIC DETECTOR] Starting registry-based microphone detection...");
  bool gate_open = false;
  // The system clock can be set back. The first test then keeps the gate closed until the clock
  // has passed the last log time by the full interval again.
  if (now >= last_info_log_at_ && std::chrono::duration_cast<std::chrono::seconds>(
                                      now - last_info_log_at_) >= kScanLogInterval) {
    last_info_log_at_ = now;
    gate_open = true;
    log::info(kTarget, "🎤 [WINDOWS MIC DETECTOR] Performing registry check for microphone usage");
  }
  process_table_stale_ = true;
  held_.clear();

  std::vector<ProcessInfo> list;
  // After a failed scan the list stays empty, so the pass reports the microphone as not in use.
  // Processes seen in the pass before then show up as a state change.
  if (auto scanned = scan_source_outputs(); scanned.ok()) {
    list = std::move(scanned).value();
  } else {
    log::error(kTarget, "❌ [WINDOWS MIC DETECTOR] Registry check failed: {}",
               scanned.error().to_string());
  }

  std::vector<std::uint32_t> pids;
  pids.reserve(list.size());
  for (const auto& p : list) pids.push_back(p.pid);
  // The scan's own lines at info only when they differ from the last pass's: a steady meeting
  // or a steady silence writes only the periodic lines.
  const log::Level scan_level = held_ != last_held_ ? log::Level::info : log::Level::debug;
  if (log::enabled(scan_level)) {
    for (const auto& line : held_) log::write(scan_level, kTarget, line);
  }
  // The lines become the reference for the next pass, which clears held_ before scanning.
  std::swap(held_, last_held_);
  // The ids are compared as an ordered list, so the same processes in another order also count as
  // a change.
  if (pids == last_pids_) {
    if (gate_open) {
      log::info(kTarget,
                "🎤 [WINDOWS MIC DETECTOR] Registry check completed: {} apps using microphone",
                list.size());
    }
  } else {
    log::info(kTarget, "🔄 [WINDOWS MIC DETECTOR] State change detected: {} apps using microphone",
              list.size());
    if (!list.empty()) {
      log::info(kTarget, "🎤 [WINDOWS MIC DETECTOR] Active apps: [{}]", join_names(list));
    } else {
      log::info(kTarget, "🔇 [WINDOWS MIC DETECTOR] No apps using microphone");
    }
  }
  last_pids_ = std::move(pids);

  MicUsageStatus status;
  status.is_in_use = !list.empty();
  status.using_processes = std::move(list);
  status.detected_at = now;
  status.last_checked = now;
  return status;
}

}  // namespace app_lib
