// ThreadPriority: asks for a higher scheduling priority (a lower nice level) for a thread that
// carries audio, so that a machine with every core busy does not keep it waiting while the
// sound server's buffers fill.
//
// The ways are tried in order: RealtimeKit's MakeThreadHighPriority (the system's broker of
// priorities, as sound servers ask it), then the plain setpriority() of the thread (allowed by
// RLIMIT_NICE or to root); where both are refused the thread goes on at normal priority. Each
// `raise` logs one line naming the thread and what it got. Implementations are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The nice level the audio threads ask for (a sound server's own threads run at -11).
inline constexpr int kAudioThreadNice = -10;

// What a thread got.
enum class PriorityGrant { realtime_kit, set_priority, none };

// "RealtimeKit", "setpriority", "normal priority"
std::string_view priority_grant_name(PriorityGrant grant);

class ThreadPriority {
 public:
  virtual ~ThreadPriority() = default;
  // Raises thread `thread_id` (the kernel's id of a thread of this process) to the nice level
  // the priority was made for; `name` names it in the log line.
  virtual PriorityGrant raise(std::int64_t thread_id, std::string_view name) = 0;
};

// The kernel's id of the calling thread.
std::int64_t current_thread_id();

// One way of raising a thread to a nice level; fails with why it was refused.
using RaiseWay = std::function<base::Status<std::string>(std::int64_t thread_id, int nice)>;

// The ways in the order they are tried.
struct PriorityWays {
  RaiseWay realtime_kit;
  RaiseWay set_priority;
};

// The ThreadPriority over `ways`, asking for nice `nice`.
std::shared_ptr<ThreadPriority> make_thread_priority(PriorityWays ways,
                                                     int nice = kAudioThreadNice);

// This system's ways: RealtimeKit (org.freedesktop.RealtimeKit1) on the system bus over GDBus,
// or on the bus at `bus_address` (tests); then setpriority(PRIO_PROCESS, thread, nice).
PriorityWays system_priority_ways(std::string bus_address = {});

}  // namespace platform
