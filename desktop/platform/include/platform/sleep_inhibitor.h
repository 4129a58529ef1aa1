// SleepInhibitor: keeps the system from sleeping or idling while the program needs it
// awake (a recording), through a block lock that the system holds until it is released.
//
// `acquire` takes the lock, or keeps the one it already holds; it fails with a readable text
// when the system offers no such lock (no login manager on the system bus), so that the
// caller can warn and go on. `release` gives the lock back; releasing without a lock does
// nothing. Destroying the inhibitor releases its lock. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // `who` names the program and `why` the reason, as the system shows them to the user.
  virtual base::Status<std::string> acquire(const std::string& who, const std::string& why) = 0;
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// logind: Inhibit("sleep:idle", who, why, "block") on org.freedesktop.login1 over the system
// bus (GDBus); the lock is the file descriptor it returns and is released by closing it.
// `bus_address` names another message bus to use instead of the system bus (tests).
std::unique_ptr<SleepInhibitor> make_logind_sleep_inhibitor(std::string bus_address = {});

}  // namespace platform
