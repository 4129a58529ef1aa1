// PulseMicDetector: the microphone-use detector over the registry-shaped consent store
// (platform/consent_store.h) and the process lister (platform/process_lister.h). On this
// platform the store is fed from the sound server's record streams; the algorithm is the
// consent-store one: each application key whose stop stamp is older than its start stamp (or
// that has a non-zero start and no stop) is active, active keys of the known executables
// (the Windows-style names of base/meeting_apps.h) are matched to a running process, and the
// known ones make up the result.
//
// Logs under "app_lib::services::platform::windows_mic_detector" (the log target and the
// detector's name are texts the program has always printed, kept as they are); names and paths
// of other programs are logged with control characters escaped. The lines a scan writes on
// every pass (the NonPackaged walk, each active application found, the key counts) go out at
// info only when they differ from the previous pass's and at debug otherwise, so a pass that
// finds what the last one found writes nothing at info but the 30 s gate's lines.
// Thread-safety: one caller at a time (check_microphone_usage changes the detector's history).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/meeting_apps.h"
#include "platform/consent_store.h"
#include "platform/process_lister.h"
#include "services/mic_detector.h"

namespace app_lib {

inline constexpr const char* kPulseMicDetectorTarget =
    "app_lib::services::platform::windows_mic_detector";
inline constexpr std::string_view kPulseMicDetectorName =
    "PulseAudio Record-Stream Microphone Detector";
inline constexpr std::chrono::seconds kScanLogInterval{30};

class PulseMicDetector final : public MicDetector {
 public:
  // Fills the known-application table and the process table (one full listing).
  PulseMicDetector(std::shared_ptr<platform::ConsentStore> store,
                   std::unique_ptr<platform::ProcessLister> lister,
                   std::shared_ptr<const base::Clock> clock = base::system_clock());

  // One pass. Never fails: a store that cannot be opened is logged and gives an empty result.
  base::Result<MicUsageStatus, AppError> check_microphone_usage() override;
  std::string_view name() const override { return kPulseMicDetectorName; }

  // The pieces of a pass, public for tests.
  struct DetectedMicApp {
    ProcessInfo info;
    bool is_known = false;
  };
  std::optional<DetectedMicApp> check_app(const platform::ConsentKey& key,
                                          const std::string& key_name);
  std::optional<ProcessInfo> find_process_for_app(const std::string& key_name) const;
  std::string display_name_for(const std::string& key_name) const;

  // The text after the last "#" of a key's name, fully lower-cased.
  static std::string executable_key(const std::string& key_name);
  // The key's name with every "#" replaced by the store's path separator.
  std::string path_of(const std::string& key_name) const;

 private:
  // Walks the store (the sound server's record streams, one key per application) and gives the
  // running processes of the active known applications.
  base::Result<std::vector<ProcessInfo>, AppError> scan_source_outputs();
  // Keeps a line that the scan writes on every pass; check_microphone_usage writes the pass's
  // lines at info when they differ from the previous pass's, else at debug.
  void hold(std::string line);

  std::vector<std::string> held_;
  std::vector<std::string> last_held_;

  std::vector<std::uint32_t> last_pids_;
  // Refreshed once per pass, when the pass first needs it (a pass without an active known
  // application does not list the processes at all); the construction fills it once.
  mutable std::vector<platform::ProcessEntry> process_table_;
  mutable bool process_table_stale_ = false;
  std::unordered_map<std::string, std::string> known_apps_;
  std::chrono::system_clock::time_point last_info_log_at_;

  const std::shared_ptr<platform::ConsentStore> store_;
  const std::unique_ptr<platform::ProcessLister> lister_;
  const std::shared_ptr<const base::Clock> clock_;
};

}  // namespace app_lib
