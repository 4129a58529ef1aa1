// MicMonitorService: the running microphone-use monitor, kept in AppState::mic_monitor while
// monitoring is active.
#pragma once

namespace app_lib {

class MicMonitorService {
 public:
  virtual ~MicMonitorService() = default;
};

}  // namespace app_lib
