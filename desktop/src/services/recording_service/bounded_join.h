// Waits with a bound for threads that may hang (a device call, a stuck request): what does
// not end in time is detached with an error line on the recording service's log target, so
// that a stop or a clean-up never hangs with it.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "base/log.h"
#include "services/recording_service/upload_failures.h"
#include "services/recording_state.h"

namespace app_lib::recording_service {

// Runs `fn` on a thread of its own and waits at most `bound` for it; a thread that takes
// longer is detached with an error line. True when it ended in time.
bool run_bounded(std::function<void()> fn, std::chrono::milliseconds bound,
                 const std::string& what);

// Joins `thread` once `done` is ready within `bound`; otherwise (or when `done` is not valid)
// detaches it with an error line. A thread is never joined from itself: it is detached.
template <class Thread>
void join_bounded(Thread& thread, const std::shared_future<void>& done,
                  std::chrono::milliseconds bound, const char* what) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  if (done.valid() && done.wait_for(bound) == std::future_status::ready) {
    thread.join();
    return;
  }
  base::log::error(kRecordingServiceTarget, "The {} thread did not end within {} ms; detaching it",
                   what, bound.count());
  thread.detach();
}

// Stops a capture stream on a bounded thread; a failure is logged with `failure_line` ("{}":
// the error). Null: nothing.
void stop_stream_bounded(const std::shared_ptr<AudioStreamHandle>& stream,
                         std::chrono::milliseconds bound, const char* failure_line);

}  // namespace app_lib::recording_service
