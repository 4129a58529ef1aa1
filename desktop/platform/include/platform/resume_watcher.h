// ResumeWatcher: tells the program when the system has woken from sleep, by calling the
// callback it was made with, once per wake-up, on a thread of the watcher's own. Destroying the
// watcher stops the calls (none runs after the destructor returned).
//
// logind: the signal PrepareForSleep(false) of org.freedesktop.login1.Manager on the system bus
// (GDBus), taken only from the owner of the name org.freedesktop.login1; PrepareForSleep(true),
// the announcement before sleeping, is not a resume. Making it fails with a readable text when
// the bus cannot be reached, so that the caller can warn and go on. `bus_address` names another
// message bus to use instead of the system bus (tests).
// ManualResumeWatcher (platform/fake) calls back when a test says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace platform {

class ResumeWatcher {
 public:
  virtual ~ResumeWatcher() = default;
};

using ResumeCallback = std::function<void()>;
using ResumeWatcherFactory =
    std::function<base::Result<std::unique_ptr<ResumeWatcher>, std::string>(
        ResumeCallback on_resumed)>;

base::Result<std::unique_ptr<ResumeWatcher>, std::string> watch_logind_resume(
    ResumeCallback on_resumed, std::string bus_address = {});

}  // namespace platform
