// The microphone-use detector's interface and its result records.
//
// MicDetector answers which known meeting, communication, browser or recording applications use
// the microphone now. It is an owned object that may move to another thread and is used by one
// caller at a time (check_microphone_usage needs exclusive access; name may be called any time).
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.h"
#include "base/result.h"

namespace app_lib {

// One application that uses the microphone.
struct ProcessInfo {
  std::uint32_t pid = 0;                       // 0 when no running process was found
  std::string name;                            // the display name
  std::optional<std::string> executable_path;  // absent when a process was found without a path

  bool operator==(const ProcessInfo&) const = default;
};

// The result of a detection pass.
struct MicUsageStatus {
  bool is_in_use = false;                              // exactly when using_processes is not empty
  std::vector<ProcessInfo> using_processes;            // in the consent store's order
  std::chrono::system_clock::time_point detected_at;   // the start of the pass
  std::chrono::system_clock::time_point last_checked;  // the same instant

  // Not in use, no processes, both times `now`.
  static MicUsageStatus empty(std::chrono::system_clock::time_point now) {
    return MicUsageStatus{false, {}, now, now};
  }
};

class MicDetector {
 public:
  virtual ~MicDetector() = default;
  // One detection pass.
  virtual base::Result<MicUsageStatus, AppError> check_microphone_usage() = 0;
  // A fixed text naming the detector.
  virtual std::string_view name() const = 0;
};

// JSON forms: {"pid", "name", "executable_path" (string or null)};
// {"is_in_use", "using_processes", "detected_at", "last_checked"}, a time being
// {"secs_since_epoch", "nanos_since_epoch"}. A time before 1970 cannot be written: the error is
// "SystemTime must be later than UNIX_EPOCH".
nlohmann::json to_json(const ProcessInfo& info);
base::Result<nlohmann::json, std::string> to_json(const MicUsageStatus& status);
base::Result<nlohmann::json, std::string> time_to_json(std::chrono::system_clock::time_point t);

}  // namespace app_lib
